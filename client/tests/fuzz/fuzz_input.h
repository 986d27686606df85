// Helpers shared by the fuzz targets: cutting one input into several messages, and failing loudly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace ondara::fuzz {

// An input is a sequence of records, so that one input can drive several messages through the
// same fixture: a selector byte (which source, which connection, ...), a 16-bit little-endian
// length, then that many bytes (fewer when the input ends first).
struct Record {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> bytes;
};

// More records than this are ignored: long inputs would only slow the run down.
inline constexpr std::size_t max_records = 8;

class RecordReader {
 public:
  RecordReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool next(Record& record) {
    if (rest_.empty() || taken_ == max_records) return false;
    record.selector = rest_[0];
    std::size_t length = 0;
    if (rest_.size() >= 3) length = rest_[1] | static_cast<std::size_t>(rest_[2]) << 8;
    rest_ = rest_.subspan(std::min<std::size_t>(3, rest_.size()));
    length = std::min(length, rest_.size());
    record.bytes = rest_.first(length);
    rest_ = rest_.subspan(length);
    ++taken_;
    return true;
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t taken_ = 0;
};

// A broken invariant is a finding: say which, and abort so that the fuzzer keeps the input.
inline void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Session and server log lines go to standard output; at millions of inputs per run they would
// only slow the fuzzer down, which reports on standard error.
inline void silence_standard_output() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fprintf(stderr, "cannot silence stdout\n");
}

}  // namespace ondara::fuzz

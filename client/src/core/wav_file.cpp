/*
 * Reads and writes WAV files. read_wav loads the whole file, checks the RIFF/WAVE header, finds
 * the 'fmt ' and 'data' chunks, checks the format and decodes every frame into interleaved stereo
 * floats. WavWriter::create writes a fixed 58-byte header for an empty float stereo recording.
 * Each append then writes the samples at the end of the file, adds to data_bytes_ and rewrites the
 * header's three size fields before flushing. All integers are read and written little-endian,
 * byte by byte, whatever the host's byte order.
 */
#include "core/wav_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

namespace ondara {

namespace {

// Format codes as the fmt chunk stores them; an extensible file carries its real code at the start
// of the sub-format GUID.
constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;
// The bytes after the two-byte format code in an extensible file's sub-format GUID; the same
// for every standard format.
constexpr std::array<unsigned char, 14> guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

using Bytes = std::span<const unsigned char>;

std::uint16_t u16_at(Bytes bytes, std::size_t at) {
  // Assembles a little-endian value byte by byte; callers must keep at + 1 (at + 3 for u32_at)
  // within the span.
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u16(unsigned char* out, std::uint16_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Every error message takes the form "PATH: problem".
Error file_error(const std::string& path, const std::string& problem) { return make_error(path + ": " + problem); }

Error system_error(const std::string& path, const char* step) {
  // errno is read here, so this must be called straight after the C library call that failed.
  return file_error(path, std::string(step) + ": " + std::strerror(errno));
}

Result<std::vector<unsigned char>> read_whole_file(const std::string& path) {
  // The unique_ptr with fclose closes the file on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return system_error(path, "cannot open");
  std::vector<unsigned char> bytes;
  std::array<unsigned char, 65536> block;
  std::size_t got = 0;
  // fread returns 0 at end of file and on error alike; ferror below tells them apart.
  while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (std::ferror(file.get())) return system_error(path, "read failed");
  return bytes;
}

// A chunk's four-letter id as text; bytes that are not printable show as '?', since a damaged
// file's ids are arbitrary.
std::string chunk_name(Bytes id) {
  std::string name;
  for (unsigned char c : id) name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return name;
}

struct ChunkSpans {
  std::optional<Bytes> fmt;
  std::optional<Bytes> data;
};

// Walks the chunks to the end of the file rather than to the RIFF size, which some writers leave
// stale; stops once both chunks are found, so trailing junk after them does no harm.
Result<ChunkSpans> find_chunks(Bytes file) {
  ChunkSpans spans;
  // Chunks start after the 12-byte RIFF header: "RIFF", a size, "WAVE".
  std::size_t at = 12;
  while (at + 8 <= file.size() && !(spans.fmt && spans.data)) {
    const Bytes id = file.subspan(at, 4);
    const std::size_t size = u32_at(file, at + 4);
    const std::size_t body = at + 8;
    // Written as a subtraction so a huge size cannot overflow body + size; body ≤ file.size()
    // holds because the loop requires at + 8 ≤ file.size().
    if (size > file.size() - body) return make_error("'" + chunk_name(id) + "' chunk runs past the end of the file");
    // A second 'fmt ' seen before 'data' replaces the first.
    if (std::equal(id.begin(), id.end(), "fmt ")) spans.fmt = file.subspan(body, size);
    if (std::equal(id.begin(), id.end(), "data")) spans.data = file.subspan(body, size);
    // E.g. a 3-byte chunk at offset 100 has its body at 108, and the next chunk starts at 108 + 3
    // + 1 = 112.
    at = body + size + (size & 1);  // chunks are padded to an even length
  }
  if (!spans.fmt) return make_error("no 'fmt ' chunk");
  if (!spans.data) return make_error("no 'data' chunk");
  return spans;
}

struct WavFormat {
  bool is_float = false;
  std::uint16_t channels = 0;
};

Result<WavFormat> parse_format(Bytes fmt) {
  // 16 bytes cover every field read below: tag at 0, channels at 2, rate at 4 and bits at 14.
  if (fmt.size() < 16) return make_error("'fmt ' chunk too short");
  std::uint16_t tag = u16_at(fmt, 0);
  const std::uint16_t channels = u16_at(fmt, 2);
  const std::uint32_t rate = u32_at(fmt, 4);
  const std::uint16_t bits = u16_at(fmt, 14);
  if (tag == format_extensible) {
    // The sub-format code sits at 24; when the GUID tail does not match, the tag stays extensible
    // and is rejected below.
    if (fmt.size() < 40) return make_error("'fmt ' chunk too short");
    const Bytes tail = fmt.subspan(26, guid_tail.size());
    tag = std::equal(tail.begin(), tail.end(), guid_tail.begin()) ? u16_at(fmt, 24) : format_extensible;
  }
  if (tag != format_pcm && tag != format_float) {
    return make_error("sample format " + std::to_string(tag) + " not supported (need 16-bit PCM or 32-bit float)");
  }
  if (channels < 1 || channels > 2) return make_error(std::to_string(channels) + " channels, need 1 or 2");
  if (rate != wav_rate_hz) {
    return make_error("sample rate " + std::to_string(rate) + " Hz, need " + std::to_string(wav_rate_hz) + " Hz");
  }
  if (tag == format_pcm && bits != 16) return make_error(std::to_string(bits) + "-bit samples not supported");
  if (tag == format_float && bits != 32) return make_error(std::to_string(bits) + "-bit float samples not supported");
  return WavFormat{tag == format_float, channels};
}

float decode_sample(Bytes data, std::size_t at, bool is_float) {
  // PCM maps -32768…32767 onto -1.0 to just under 1.0, e.g. 16384 becomes 0.5.
  if (!is_float) return static_cast<float>(static_cast<std::int16_t>(u16_at(data, at))) / 32768.0f;
  const float value = std::bit_cast<float>(u32_at(data, at));
  // NaN and infinities become silence.
  return std::isfinite(value) ? value : 0.0f;
}

std::vector<float> decode_stereo(Bytes data, WavFormat format) {
  const std::size_t sample_bytes = format.is_float ? 4 : 2;
  const std::size_t frame_bytes = sample_bytes * format.channels;
  // Trailing bytes short of a whole frame are dropped, e.g. 10 bytes of 16-bit stereo give 2
  // frames.
  const std::size_t frames = data.size() / frame_bytes;
  std::vector<float> samples(frames * 2);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
      // For mono both output channels read source channel 0, which duplicates it.
      const std::size_t source = std::min<std::size_t>(channel, format.channels - 1u);
      samples[frame * 2 + channel] = decode_sample(data, frame * frame_bytes + source * sample_bytes, format.is_float);
    }
  }
  return samples;
}

Result<WavData> parse_wav(Bytes file) {
  // The size check comes first so the byte comparisons cannot read past a short file.
  if (file.size() < 12 || !std::equal(file.begin(), file.begin() + 4, "RIFF") ||
      !std::equal(file.begin() + 8, file.begin() + 12, "WAVE")) {
    return make_error("not a WAV file");
  }
  auto spans = find_chunks(file);
  if (!spans) return spans.error();
  auto format = parse_format(*spans->fmt);
  if (!format) return format.error();
  return WavData{decode_stereo(*spans->data, *format), format->channels};
}

// Offsets in the header that WavWriter writes: RIFF, an 18-byte "fmt ", "fact", then "data".
constexpr long riff_size_at = 4;
// The fmt body is 18 bytes (16 plus a zero extension size), so "fact" starts at 38 with its frame
// count at 46, and "data" starts at 50 with its size at 54; samples begin at 58.
constexpr long fact_frames_at = 46;
constexpr long data_size_at = 54;
constexpr std::size_t header_bytes = 58;
// Caps the data so the RIFF size, header_bytes - 8 + data_bytes_, still fits in 32 bits.
constexpr std::uint32_t max_data_bytes = 0xFFFFFFFFu - header_bytes;

std::array<unsigned char, header_bytes> empty_header() {
  std::array<unsigned char, header_bytes> header{};
  unsigned char* h = header.data();
  std::memcpy(h, "RIFF", 4);
  // An empty recording's RIFF size counts everything after the first 8 bytes: 58 - 8 = 50.
  put_u32(h + riff_size_at, header_bytes - 8);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 18);
  put_u16(h + 20, format_float);
  put_u16(h + 22, 2);
  put_u32(h + 24, wav_rate_hz);
  // Byte rate 48000 × 8 = 384000, from 2 channels of 4 bytes; block align 8 and 32 bits per sample
  // follow.
  put_u32(h + 28, wav_rate_hz * 8);
  put_u16(h + 32, 8);
  put_u16(h + 34, 32);
  // A zero extension size completes the 18-byte fmt body.
  put_u16(h + 36, 0);
  std::memcpy(h + 38, "fact", 4);
  put_u32(h + 42, 4);
  put_u32(h + fact_frames_at, 0);
  std::memcpy(h + 50, "data", 4);
  put_u32(h + data_size_at, 0);
  return header;
}

}  // namespace

Result<WavData> read_wav(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return bytes.error();
  auto wav = parse_wav(*bytes);
  // The path is added to parse errors here; read errors already carry it.
  if (!wav) return file_error(path, wav.error().text());
  return wav;
}

Result<WavWriter> WavWriter::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return system_error(path, "cannot create");
  // The writer owns the file from here on, so an early error return below closes it.
  WavWriter writer(path, file);
  const auto header = empty_header();
  if (auto error = writer.write_at(0, SEEK_SET, header)) return *error;
  // Flushing now makes a failed header write show up at creation instead of at the first append.
  if (std::fflush(file) != 0) return system_error(path, "write failed");
  return writer;
}

MaybeError WavWriter::write_at(long offset, int origin, std::span<const unsigned char> bytes) {
  if (std::fseek(file_.get(), offset, origin) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    return system_error(path_, "write failed");
  }
  return std::nullopt;
}

// The samples go out before the sizes that cover them, so at every moment the header describes
// data that is really in the file. They are written at the end rather than at a computed offset
// because a long offset stops at 2 GiB on some systems.
MaybeError WavWriter::append(std::span<const float> stereo_samples) {
  const std::size_t frames = stereo_samples.size() / 2;
  const std::size_t bytes = frames * bytes_per_frame;
  // Fewer than two samples make no whole frame, so nothing is written and the header is left as it
  // is.
  if (bytes == 0) return std::nullopt;
  // Subtracting from the limit avoids overflowing data_bytes_ + bytes.
  if (bytes > max_data_bytes - data_bytes_) return file_error(path_, "would exceed the 4 GiB WAV limit");
  scratch_.resize(bytes);
  // Each float's bit pattern is stored little-endian, 4 bytes per sample.
  for (std::size_t i = 0; i < frames * 2; ++i) put_u32(&scratch_[i * 4], std::bit_cast<std::uint32_t>(stereo_samples[i]));
  if (auto error = write_at(0, SEEK_END, scratch_)) return error;
  // data_bytes_ grows only after a complete write, so after a failed write the header sizes still
  // cover only the earlier data.
  data_bytes_ += static_cast<std::uint32_t>(bytes);
  return write_sizes();
}

MaybeError WavWriter::write_sizes() {
  std::array<unsigned char, 4> field{};
  // E.g. after 1000 frames: data size 8000, fact count 1000, RIFF size 50 + 8000 = 8050.
  const std::pair<long, std::uint32_t> sizes[] = {
      {riff_size_at, static_cast<std::uint32_t>(header_bytes - 8 + data_bytes_)},
      {fact_frames_at, data_bytes_ / bytes_per_frame},
      {data_size_at, data_bytes_},
  };
  for (const auto& [offset, value] : sizes) {
    put_u32(field.data(), value);
    if (auto error = write_at(offset, SEEK_SET, field)) return error;
  }
  if (std::fflush(file_.get()) != 0) return system_error(path_, "write failed");
  return std::nullopt;
}

}  // namespace ondara

// Cost of the jitter buffer on the audio path: one insert (receive thread) followed by one pull
// (playback callback), with the buffer playing at its default target of 2 frames.
#include "jitter/jitter_buffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Codec byte plus one 2.5 ms Opus frame at 256 kbit/s (80 bytes).
constexpr std::size_t frame_bytes = 81;

void BM_jitter_insert_pull(benchmark::State& state) {
  ondara::JitterBuffer buffer(2);
  const std::vector<std::uint8_t> received(frame_bytes, 0x5a);
  std::uint16_t sequence = 0;
  for (; sequence < 2; ++sequence) {
    buffer.insert(sequence, received);
  }
  for (auto _ : state) {
    // A fresh copy per packet, as the receive thread hands over a new byte string each time.
    buffer.insert(sequence++, received);
    ondara::JitterPull pull = buffer.pull();
    benchmark::DoNotOptimize(pull.frame.data());
  }
  if (buffer.underruns() != 0 || buffer.concealed() != 0 || buffer.held() != 2) {
    state.SkipWithError("the buffer left steady state");
  }
}
BENCHMARK(BM_jitter_insert_pull);

}  // namespace

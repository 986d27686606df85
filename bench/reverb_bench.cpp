// The reverb over one audio frame, as the capture callback runs it when the amount is above 0.
// Target: under 25 us per frame (1 % of the 2.5 ms frame).
#include "reverb/reverb.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace ondara {
namespace {

constexpr std::size_t frame_pairs = 120;

std::array<StereoSample, frame_pairs> noise_frame() {
  std::array<StereoSample, frame_pairs> frame;
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  for (StereoSample& pair : frame) pair = {next() * 0.5f, next() * 0.5f};
  return frame;
}

void BM_ReverbFrame(benchmark::State& state) {
  const std::array<StereoSample, frame_pairs> frame = noise_frame();
  Reverb reverb;
  for (auto _ : state) {
    for (const StereoSample& dry : frame) {
      StereoSample wet = reverb.process(dry.left, dry.right);
      benchmark::DoNotOptimize(wet);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frame_pairs));
}
BENCHMARK(BM_ReverbFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ondara

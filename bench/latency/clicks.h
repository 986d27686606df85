// Clicks for measuring one-way latency: a click train to play into one client's capture, a
// detector that finds click onsets in any recording, and the matching of sent to heard onsets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ondara::bench {

inline constexpr double click_rate_hz = 48000.0;

// One click: 2 ms of a 1.5 kHz sine at amplitude 0.8, so a codec keeps its onset sharp.
std::vector<float> click_burst();

// A mono click train: `seconds` long, one click every `spacing_ms`, the first after
// `spacing_ms`.
std::vector<float> click_train(double seconds, double spacing_ms);

// Sample positions where |x| first reaches 0.4 after at least `quiet_ms` below it; the same rule
// applied to the sent and the heard signal cancels the click's own shape out of the latency.
std::vector<std::uint64_t> find_onsets(std::span<const float> mono, double quiet_ms = 100.0);

// The left channel of interleaved stereo samples.
std::vector<float> left_channel(std::span<const float> stereo);

struct LatencyReport {
  std::vector<double> latencies_ms;  // one per click heard, in sending order
  std::size_t sent = 0;              // clicks sent inside the measured span
  std::size_t missed = 0;            // sent but never heard within `window_ms`
};

// Pairs every sent onset time with the first heard onset time after it and within `window_ms`
// (all times in ms on one clock). Only sent onsets within a window of the heard span count:
// before it the listener had not joined yet, after it the recording had ended.
LatencyReport match_onsets(std::span<const double> sent_ms, std::span<const double> heard_ms, double window_ms);

// "median=… p95=… max=… heard=N missed=M" with times in ms, or "heard=0 missed=M".
std::string summary(const LatencyReport& report);

}  // namespace ondara::bench

/*
 * Builds the click signals and reads latency out of recordings at 48 kHz. A click train is played
 * into a capture, the recording's left channel goes through find_onsets, the caller turns sample
 * positions into milliseconds on a shared clock, and match_onsets pairs sent with heard onsets
 * into a LatencyReport that summary formats.
 */
#include "clicks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace ondara::bench {

namespace {

constexpr float onset_threshold = 0.4f;

// Nearest-rank percentile on a sorted copy, so the report's sending order survives: with 20 values
// and 0.95, ceil(19) - 1 = 18 picks the 19th smallest. Callers pass a non-empty vector.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

std::vector<float> click_burst() {
  // 2 ms at 48 kHz is 96 samples.
  const auto length = static_cast<std::size_t>(0.002 * click_rate_hz);
  std::vector<float> burst(length);
  for (std::size_t i = 0; i < length; ++i) {
    burst[i] = 0.8f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1500.0 * static_cast<double>(i) / click_rate_hz));
  }
  return burst;
}

std::vector<float> click_train(double seconds, double spacing_ms) {
  std::vector<float> train(static_cast<std::size_t>(seconds * click_rate_hz), 0.0f);
  const std::vector<float> burst = click_burst();
  const double spacing = spacing_ms / 1000.0 * click_rate_hz;
  // The position stays a double so a spacing that is not a whole number of samples does not drift;
  // for example, 500 ms gives clicks at 24000, 48000 and so on. The condition keeps every burst
  // wholly inside the train.
  for (double at = spacing; at + static_cast<double>(burst.size()) < static_cast<double>(train.size()); at += spacing) {
    std::copy(burst.begin(), burst.end(), train.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return train;
}

std::vector<std::uint64_t> find_onsets(std::span<const float> mono, double quiet_ms) {
  // With the default 100 ms this is 4800 samples.
  const auto quiet = static_cast<std::uint64_t>(quiet_ms / 1000.0 * click_rate_hz);
  std::vector<std::uint64_t> onsets;
  std::uint64_t last_loud = 0;
  bool heard_any = false;
  for (std::uint64_t i = 0; i < mono.size(); ++i) {
    if (std::fabs(mono[i]) < onset_threshold) continue;
    // The sine's own zero crossings inside one burst are far shorter than the quiet gap, so a
    // burst yields one onset.
    if (!heard_any || i - last_loud > quiet) onsets.push_back(i);
    heard_any = true;
    last_loud = i;
  }
  return onsets;
}

std::vector<float> left_channel(std::span<const float> stereo) {
  std::vector<float> left(stereo.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
  return left;
}

LatencyReport match_onsets(std::span<const double> sent_ms, std::span<const double> heard_ms, double window_ms) {
  LatencyReport report;
  // Nothing heard counts every sent click as missed, which summary prints as heard=0.
  if (heard_ms.empty()) {
    report.sent = report.missed = sent_ms.size();
    return report;
  }
  const double first_heard = heard_ms.front();
  const double last_heard = heard_ms.back();
  std::size_t h = 0;
  for (const double sent : sent_ms) {
    // Both lists must be ascending: the heard cursor only moves forward.
    if (sent < first_heard - window_ms) continue;
    if (sent > last_heard - window_ms) break;
    ++report.sent;
    while (h < heard_ms.size() && heard_ms[h] < sent) ++h;
    // The first heard onset at or after the send is taken; one beyond the window means the click
    // is missed.
    if (h < heard_ms.size() && heard_ms[h] - sent < window_ms) {
      report.latencies_ms.push_back(heard_ms[h] - sent);
    } else {
      ++report.missed;
    }
  }
  return report;
}

std::string summary(const LatencyReport& report) {
  char text[160];
  if (report.latencies_ms.empty()) {
    std::snprintf(text, sizeof text, "heard=0 missed=%zu", report.missed);
    return text;
  }
  std::snprintf(text, sizeof text, "median=%.2f p95=%.2f max=%.2f heard=%zu missed=%zu",
                percentile(report.latencies_ms, 0.5), percentile(report.latencies_ms, 0.95),
                *std::max_element(report.latencies_ms.begin(), report.latencies_ms.end()),
                report.latencies_ms.size(), report.missed);
  return text;
}

}  // namespace ondara::bench

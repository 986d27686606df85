#include "core/capture.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/session_shared.h"

namespace ondara {

CaptureCallbackState::CaptureCallbackState(std::uint16_t channels_, RingProducer capture_, RingProducer monitor_,
                                           std::shared_ptr<SessionShared> shared_)
    : channels(std::max<std::uint16_t>(channels_, 1)),
      capture(std::move(capture_)),
      monitor(std::move(monitor_)),
      shared(std::move(shared_)) {}

void capture_callback(CaptureCallbackState& state, std::span<const float> samples) {
  const float amount = static_cast<float>(state.shared->reverb_level.load(std::memory_order_relaxed)) / 1000.0f;
  const std::size_t channels = state.channels;
  // A trailing incomplete sample frame is ignored.
  const std::size_t frames = samples.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    float left = samples[i * channels];
    float right = channels == 1 ? left : samples[i * channels + 1];
    // At amount 0 the reverb is not run at all, so its tail waits where it stopped.
    if (amount > 0.0f) {
      const StereoSample wet = state.reverb.process(left, right);
      left = std::clamp(left + wet.left * amount, -1.0f, 1.0f);
      right = std::clamp(right + wet.right * amount, -1.0f, 1.0f);
    }
    state.capture.push(left);
    state.capture.push(right);
    state.monitor.push(left);
    state.monitor.push(right);
  }
}

void run_encode_send(std::shared_ptr<SessionShared> shared) {
  float scratch[240];
  while (shared->running.load(std::memory_order_relaxed)) {
    // Keeps the capture ring drained; encoding and sending build on this loop.
    shared->capture_ring.with([&](std::optional<RingConsumer>& ring) {
      if (ring) ring->pop(scratch, std::size(scratch));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace ondara

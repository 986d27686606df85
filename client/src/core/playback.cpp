#include "core/playback.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/playout.h"
#include "core/session_shared.h"

namespace ondara {

namespace {

// The monitor may lag at most one callback plus this many samples (480 pairs, 10 ms).
constexpr std::size_t monitor_slack_samples = 960;

// Adds one stereo pair to sample frame i: summed to mono on a one-channel device, otherwise
// into the first two channels.
void add_pair(std::span<float> out, std::size_t channels, std::size_t i, float left, float right) {
  if (channels == 1) {
    out[i] += (left + right) * 0.5f;
  } else {
    out[i * channels] += left;
    out[i * channels + 1] += right;
  }
}

float peak(float current, float sample) { return std::isnan(sample) ? current : std::max(current, std::fabs(sample)); }

void mix_peer(PeerInfo& peer, std::span<float> out, std::size_t channels, std::size_t frames) {
  const float volume = static_cast<float>(peer.volume.load(std::memory_order_relaxed)) / 1000.0f;
  float loudest = 0.0f;
  peer.playout.with([&](PeerPlayout& playout) {
    DecodedSamples& queue = playout.queue();
    // Decoding is lazy: only as many frames as this buffer needs.
    while (queue.size() < 2 * frames) {
      const JitterPull pull = peer.jitter.with([](JitterBuffer& jitter) { return jitter.pull(); });
      decode_into(playout, pull);
    }
    for (std::size_t i = 0; i < frames; ++i) {
      const float left = (queue.size() > 0 ? queue.pop_front() : 0.0f) * volume;
      const float right = (queue.size() > 0 ? queue.pop_front() : 0.0f) * volume;
      add_pair(out, channels, i, left, right);
      loudest = peak(peak(loudest, left), right);
    }
  });
  const float decayed = peer.level.load(std::memory_order_relaxed) * 0.97f;
  peer.level.store(std::max(loudest, decayed), std::memory_order_relaxed);
}

void mix_monitor(SessionShared& shared, std::span<float> out, std::size_t channels, std::size_t frames) {
  shared.monitor_ring.with([&](std::optional<RingConsumer>& ring) {
    if (!ring) return;
    if (!shared.monitor.load(std::memory_order_relaxed)) {
      // Nothing stale may be heard when the monitor is switched on later.
      ring->discard(ring->available());
      return;
    }
    const std::size_t wanted = 2 * frames;
    const std::size_t available = ring->available();
    if (available > wanted + monitor_slack_samples) ring->discard(available - wanted - monitor_slack_samples);
    const float gain = static_cast<float>(shared.send_level.load(std::memory_order_relaxed)) / 1000.0f;
    float pair[2];
    for (std::size_t i = 0; i < frames; ++i) {
      pair[0] = pair[1] = 0.0f;
      ring->pop(pair, 2);
      add_pair(out, channels, i, pair[0] * gain, pair[1] * gain);
    }
  });
}

}  // namespace

PlaybackCallbackState::PlaybackCallbackState(std::shared_ptr<SessionShared> shared_, std::uint16_t channels_)
    : shared(std::move(shared_)), channels(std::max<std::uint16_t>(channels_, 1)) {}

void playback_callback(PlaybackCallbackState& state, std::span<float> samples) {
  std::fill(samples.begin(), samples.end(), 0.0f);
  const std::size_t channels = state.channels;
  const std::size_t frames = samples.size() / channels;
  SessionShared& shared = *state.shared;

  for (const auto& peer : peer_snapshot(shared)) mix_peer(*peer, samples, channels, frames);
  mix_monitor(shared, samples, channels, frames);

  for (float& sample : samples) sample = std::clamp(sample, -1.0f, 1.0f);
  // Everything above still ran: jitter buffers drain, meters move, the monitor ring empties.
  if (shared.mute.load(std::memory_order_relaxed)) std::fill(samples.begin(), samples.end(), 0.0f);
}

}  // namespace ondara

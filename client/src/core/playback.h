// The playback side of the audio path: the callback that fills the playback device's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace ondara {

struct SessionShared;

struct PlaybackCallbackState {
  PlaybackCallbackState(std::shared_ptr<SessionShared> shared, std::uint16_t channels);

  std::shared_ptr<SessionShared> shared;
  std::uint16_t channels;  // of the playback device, at least 1
};

// Fills one buffer of interleaved device samples. Playback thread only.
void playback_callback(PlaybackCallbackState& state, std::span<float> samples);

}  // namespace ondara

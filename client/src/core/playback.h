// The playback callback: pulls and decodes every peer as far as the device needs, mixes them at
// their volumes with the monitor, clips, and mutes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace ondara {

struct SessionShared;

// Owned by one playback stream.
struct PlaybackCallbackState {
  PlaybackCallbackState(std::shared_ptr<SessionShared> shared, std::uint16_t channels);

  std::shared_ptr<SessionShared> shared;
  std::uint16_t channels;  // of the playback device, at least 1
};

// Fills one buffer of interleaved device samples. Playback thread only. Takes the peer table's
// lock for the snapshot (its one allocation), each peer's playout lock with its jitter lock
// inside, then the monitor ring's lock; never the log.
void playback_callback(PlaybackCallbackState& state, std::span<float> samples);

}  // namespace ondara

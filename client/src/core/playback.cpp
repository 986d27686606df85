#include "core/playback.h"

#include <algorithm>
#include <utility>

namespace ondara {

PlaybackCallbackState::PlaybackCallbackState(std::shared_ptr<SessionShared> shared_, std::uint16_t channels_)
    : shared(std::move(shared_)), channels(std::max<std::uint16_t>(channels_, 1)) {}

void playback_callback(PlaybackCallbackState&, std::span<float> samples) {
  // Silence until the peers' decoding and the monitor are mixed in here.
  std::fill(samples.begin(), samples.end(), 0.0f);
}

}  // namespace ondara

// A peer's decoding state, used by the playback callback under the peer's playout lock.
#pragma once

#include <memory>

#include "core/error.h"

struct OpusDecoder;

namespace ondara {

class PeerPlayout {
 public:
  // A fresh decoder at 48 kHz stereo. Error: libopus's text for the failure.
  static Result<PeerPlayout> create();

  PeerPlayout(PeerPlayout&&) noexcept = default;
  PeerPlayout& operator=(PeerPlayout&&) noexcept = default;
  ~PeerPlayout();

  static constexpr int channels = 2;
  static constexpr int frame_samples_per_channel = 240 / channels;

  OpusDecoder* decoder() { return decoder_.get(); }

 private:
  struct DecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
  };
  explicit PeerPlayout(OpusDecoder* decoder);

  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
};

}  // namespace ondara

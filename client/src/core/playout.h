// A peer's decoding state, used by the playback callback under the peer's playout lock.
#pragma once

#include <memory>

#include "core/decoded_samples.h"
#include "core/error.h"
#include "jitter/jitter_buffer.h"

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
  // Decoded stereo samples waiting to be played, interleaved left, right.
  DecodedSamples& queue() { return queue_; }

 private:
  struct DecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
  };
  explicit PeerPlayout(OpusDecoder* decoder);

  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  DecodedSamples queue_;
};

// Codec bits of an audio frame's codec byte: 1 is PCM16, every other value Opus.
inline constexpr std::uint8_t codec_mask = 0x03;
inline constexpr std::uint8_t codec_pcm16 = 1;

// Appends exactly one pull's samples to the peer's queue: 240 zeros for Empty; libopus's
// concealment for Lost (whatever the peer's codec); a PCM16 frame converted as s / 32768 and
// padded with zeros to 240 samples; an Opus frame decoded (an empty payload conceals). A
// decoding failure appends 240 zeros. Playback callback only.
void decode_into(PeerPlayout& playout, const JitterPull& pull);

}  // namespace ondara

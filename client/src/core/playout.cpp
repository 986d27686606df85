/*
 * Turns one jitter-buffer pull into samples on a peer's playout queue. An empty pull adds silence
 * and a lost one asks libopus to conceal. A frame is split into a leading codec byte and a
 * payload, then decoded as PCM16 or Opus.
 */
#include "core/playout.h"

#include <opus.h>

#include <algorithm>
#include <array>

namespace ondara {

namespace {

// 240 interleaved samples make 120 stereo pairs, 2.5 ms at 48 kHz.
constexpr std::size_t frame_samples = 240;

// Appends what libopus produced for one frame, or a frame of silence when it failed.
void append_decoded(PeerPlayout& playout, const float* samples, int per_channel) {
  // libopus returns a negative code instead of a count on failure; the frame still takes its place
  // as silence.
  if (per_channel < 0) {
    playout.queue().push_zeros(frame_samples);
    return;
  }
  // per_channel counts stereo pairs, so 120 pairs become 240 floats.
  playout.queue().push_back(std::span<const float>(samples, static_cast<std::size_t>(per_channel) * PeerPlayout::channels));
}

void decode_pcm16(PeerPlayout& playout, std::span<const std::uint8_t> payload) {
  // A trailing odd byte is not a sample.
  const std::size_t count = std::min(payload.size() / 2, frame_samples);
  // Zero-initialised, so a short payload is padded with silence; samples past 240 are ignored.
  std::array<float, frame_samples> samples{};
  for (std::size_t i = 0; i < count; ++i) {
    // Little-endian, low byte first: bytes 0x00, 0x80 give -32768, which maps to -1.0.
    const auto value = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  playout.queue().push_back(samples);
}

}  // namespace

Result<PeerPlayout> PeerPlayout::create() {
  int status = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, channels, &status);
  if (status != OPUS_OK || decoder == nullptr) return make_error(opus_strerror(status));
  return PeerPlayout(decoder);
}

PeerPlayout::PeerPlayout(OpusDecoder* decoder) : decoder_(decoder) {}

PeerPlayout::~PeerPlayout() = default;

void PeerPlayout::DecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

void decode_into(PeerPlayout& playout, const JitterPull& pull) {
  std::array<float, frame_samples> decoded;
  switch (pull.kind) {
    case JitterPull::Kind::empty:
      playout.queue().push_zeros(frame_samples);
      return;
    case JitterPull::Kind::lost:
      // A null packet of length 0 makes libopus conceal from the decoder's own state.
      append_decoded(playout, decoded.data(),
                     opus_decode_float(playout.decoder(), nullptr, 0, decoded.data(),
                                       PeerPlayout::frame_samples_per_channel, 0));
      return;
    case JitterPull::Kind::frame:
      break;
  }
  const std::span<const std::uint8_t> frame = pull.frame;
  // An empty frame has no codec byte. Codec 0 sends it to the Opus branch with an empty payload,
  // which conceals.
  const std::uint8_t codec = frame.empty() ? 0 : frame[0];
  const auto payload = frame.empty() ? frame : frame.subspan(1);
  // Only the low two bits select the codec: byte 0x05 masks to 1 and is PCM16.
  if ((codec & codec_mask) == codec_pcm16) {
    decode_pcm16(playout, payload);
    return;
  }
  // An empty payload is handed over as no data, which makes libopus conceal.
  append_decoded(playout, decoded.data(),
                 opus_decode_float(playout.decoder(), payload.empty() ? nullptr : payload.data(),
                                   static_cast<opus_int32>(payload.size()), decoded.data(),
                                   PeerPlayout::frame_samples_per_channel, 0));
}

}  // namespace ondara

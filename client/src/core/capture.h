// The capture side of the audio path: the capture callback, which folds the device's channels
// to stereo, adds the reverb and feeds the capture and monitor rings, and the "encode-send"
// thread that cuts the capture ring into 2.5 ms frames, encodes them and sends them to every peer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/sample_ring.h"
#include "reverb/reverb.h"

struct OpusEncoder;

namespace ondara {

struct SessionShared;

// Owned by one capture stream; used only on its callback thread.
struct CaptureCallbackState {
  CaptureCallbackState(std::uint16_t channels, RingProducer capture, RingProducer monitor,
                       std::shared_ptr<SessionShared> shared);

  std::uint16_t channels;  // of the capture device, at least 1
  Reverb reverb;           // fresh with each capture stream
  RingProducer capture;    // towards encode-send
  RingProducer monitor;    // towards the playback callback
  std::shared_ptr<SessionShared> shared;  // for reverb_level
};

// One buffer of interleaved device samples. Capture thread only; no lock, no allocation, no
// system call. Samples that find a ring full are dropped.
void capture_callback(CaptureCallbackState& state, std::span<const float> samples);

inline constexpr std::size_t frame_samples = 240;  // 120 stereo pairs, 2.5 ms at 48 kHz
inline constexpr std::size_t max_opus_payload_bytes = 1400;
inline constexpr std::uint8_t codec_byte_opus = 4;   // codec 0 with bit 2 set
inline constexpr std::uint8_t codec_byte_pcm16 = 5;  // codec 1 with bit 2 set

// The sending side's encoder: libopus (48 kHz stereo, restricted low delay) or PCM16, with the
// frame counter and timestamp that number the audio packets. Owned by the encode-send thread.
class FrameEncoder {
 public:
  // Error: libopus's text when the encoder cannot be created.
  static Result<FrameEncoder> create(std::int32_t opus_bitrate, bool pcm16);
  FrameEncoder(FrameEncoder&&) noexcept = default;
  ~FrameEncoder();

  // Encodes one frame into the next audio packet for `sender_id`, written into `packet`, and
  // advances the sequence and timestamp. Error: "opus_encode_float: <libopus text>"; the
  // numbering then does not advance, so receivers see no gap.
  MaybeError encode(std::uint32_t sender_id, std::span<const float, frame_samples> frame,
                    std::vector<std::uint8_t>& packet);

  std::uint32_t frame_counter() const { return frame_counter_; }
  void set_frame_counter(std::uint32_t value) { frame_counter_ = value; }  // for tests of the wrap

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
  };
  FrameEncoder(OpusEncoder* encoder, std::uint8_t codec_byte);

  std::unique_ptr<OpusEncoder, EncoderDeleter> opus_;  // null with PCM16
  std::uint8_t codec_byte_;
  std::uint32_t frame_counter_ = 0;  // low 16 bits are the sequence number
  std::uint32_t timestamp_ = 0;      // +120 per frame
  std::vector<std::uint8_t> payload_;
};

// The encode-send thread's state between passes.
struct EncodeSendState {
  FrameEncoder encoder;
  std::array<float, frame_samples> frame{};
  std::size_t fill = 0;
  std::vector<std::uint8_t> packet;  // reused for every packet
};

// One pass of the encode-send loop: tops the frame up from the capture ring and, once it is
// complete and the session has an id, applies the send level, updates the mic meter, encodes
// and sends it to every peer. Returns true when the frame is still incomplete (the caller then
// sleeps 0.3 ms). Before joining, complete frames are discarded unsent.
bool encode_send_pass(SessionShared& shared, EncodeSendState& state);

// Body of the "encode-send" thread; returns when `running` is cleared. Writes "opus encoder: …"
// to standard error and ends at once if the encoder cannot be created.
void run_encode_send(std::shared_ptr<SessionShared> shared);

}  // namespace ondara

/*
 * Runs the capture half of the audio path in two threads that share only the rings and the atomics
 * of SessionShared. capture_callback turns each device buffer into stereo pairs, mixes in reverb
 * scaled by reverb_level, and pushes every pair into both the capture ring and the monitor ring.
 * run_encode_send builds a FrameEncoder, then calls encode_send_pass in a loop while `running` is
 * set. Each pass fills a 240-sample frame from the capture ring, scales it by send_level and
 * updates mic_level, then encodes it with Opus or PCM16 and sends the packet to every peer once
 * my_id is known.
 */
#include "core/capture.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/session_shared.h"
#include "core/transport.h"

namespace ondara {

// channels is raised to at least 1 so the division in capture_callback can never be by zero.
CaptureCallbackState::CaptureCallbackState(std::uint16_t channels_, RingProducer capture_, RingProducer monitor_,
                                           std::shared_ptr<SessionShared> shared_)
    : channels(std::max<std::uint16_t>(channels_, 1)),
      capture(std::move(capture_)),
      monitor(std::move(monitor_)),
      shared(std::move(shared_)) {}

void capture_callback(CaptureCallbackState& state, std::span<const float> samples) {
  // reverb_level is held in thousandths; for example 250 gives a wet amount of 0.25.
  const float amount = static_cast<float>(state.shared->reverb_level.load(std::memory_order_relaxed)) / 1000.0f;
  const std::size_t channels = state.channels;
  // A trailing incomplete sample frame is ignored.
  const std::size_t frames = samples.size() / channels;
  // Each device frame gives exactly one stereo pair to each ring. Mono is copied to both sides and
  // channels after the second are ignored, so 4 channels with 8 samples give 2 frames and 4
  // samples per ring.
  for (std::size_t i = 0; i < frames; ++i) {
    float left = samples[i * channels];
    float right = channels == 1 ? left : samples[i * channels + 1];
    // At amount 0 the reverb is not run at all, so its tail waits where it stopped.
    if (amount > 0.0f) {
      const StereoSample wet = state.reverb.process(left, right);
      // The wet signal is added on top of the dry signal, not crossfaded with it, so the sum is
      // clamped back into [-1, 1].
      left = std::clamp(left + wet.left * amount, -1.0f, 1.0f);
      right = std::clamp(right + wet.right * amount, -1.0f, 1.0f);
    }
    // Left is pushed before right in both rings so readers see the same interleaving as the
    // device.
    state.capture.push(left);
    state.capture.push(right);
    state.monitor.push(left);
    state.monitor.push(right);
  }
}

Result<FrameEncoder> FrameEncoder::create(std::int32_t opus_bitrate, bool pcm16) {
  // A null encoder is what marks PCM16 in encode, so no libopus state is created here.
  if (pcm16) return FrameEncoder(nullptr, codec_byte_pcm16);
  int status = OPUS_OK;
  // 48 kHz stereo matches the frame layout: 240 interleaved samples are 120 pairs.
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status);
  if (status != OPUS_OK || encoder == nullptr) return make_error(opus_strerror(status));
  // The only setting made: everything else keeps libopus's defaults.
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(opus_bitrate));
  return FrameEncoder(encoder, codec_byte_opus);
}

FrameEncoder::FrameEncoder(OpusEncoder* encoder, std::uint8_t codec_byte)
    : opus_(encoder), codec_byte_(codec_byte), payload_(std::max(max_opus_payload_bytes, 2 * frame_samples)) {}

FrameEncoder::~FrameEncoder() = default;

void FrameEncoder::EncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

MaybeError FrameEncoder::encode(std::uint32_t sender_id, std::span<const float, frame_samples> frame,
                                std::vector<std::uint8_t>& packet) {
  std::size_t length = 0;
  if (!opus_) {
    for (std::size_t i = 0; i < frame_samples; ++i) {
      // NaN becomes silence, because clamping a NaN would leave it NaN.
      const float x = std::isnan(frame[i]) ? 0.0f : std::clamp(frame[i], -1.0f, 1.0f);
      // Scaled by 32767 and truncated toward zero, so full scale never wraps.
      const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767.0f));
      // Low byte first, matching the little-endian integers of the packet format.
      payload_[2 * i] = static_cast<std::uint8_t>(value);
      payload_[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    length = 2 * frame_samples;
  } else {
    // Opus takes the count per channel, here 120 pairs, and writes at most 1400 bytes.
    const opus_int32 encoded = opus_encode_float(opus_.get(), frame.data(), frame_samples / 2, payload_.data(),
                                                 static_cast<opus_int32>(max_opus_payload_bytes));
    // The function returns before the counter and timestamp advance, so a failed frame leaves no
    // gap in the numbering.
    if (encoded < 0) return make_error(std::string("opus_encode_float: ") + opus_strerror(encoded));
    length = static_cast<std::size_t>(encoded);
  }
  // The sequence is the counter's low 16 bits, so a counter of 65536 is sent as 0. The payload
  // span points into payload_ and is only valid until the next encode.
  encode_packet(Audio{sender_id, static_cast<std::uint16_t>(frame_counter_), timestamp_, codec_byte_,
                      Bytes(payload_.data(), length)},
                packet);
  timestamp_ += frame_samples / 2;
  ++frame_counter_;
  return std::nullopt;
}

namespace {

// Send level and meter, applied to a complete frame just before it is encoded.
void level_and_meter(SessionShared& shared, std::span<float, frame_samples> frame) {
  // send_level is in thousandths, so 1000 is unity.
  const float gain = static_cast<float>(shared.send_level.load(std::memory_order_relaxed)) / 1000.0f;
  // At exactly unity the samples pass untouched, unclamped.
  if (gain != 1.0f) {
    for (float& sample : frame) sample = std::clamp(sample * gain, -1.0f, 1.0f);
  }
  float loudest = 0.0f;
  for (float sample : frame) {
    if (!std::isnan(sample)) loudest = std::max(loudest, std::fabs(sample));
  }
  // The meter falls by 10% per 2.5 ms frame unless the new peak is higher. For example, a previous
  // level of 0.5 with a loudest sample of 0.2 stores max(0.2, 0.45) = 0.45.
  const float decayed = shared.mic_level.load(std::memory_order_relaxed) * 0.9f;
  shared.mic_level.store(std::max(loudest, decayed), std::memory_order_relaxed);
}

}  // namespace

bool encode_send_pass(SessionShared& shared, EncodeSendState& state) {
  // The lock is held only while samples are popped into the unfilled tail. fill therefore never
  // passes 240, and a ring that is not set yet adds nothing.
  state.fill += shared.capture_ring.with([&](std::optional<RingConsumer>& ring) -> std::size_t {
    return ring ? ring->pop(state.frame.data() + state.fill, frame_samples - state.fill) : 0;
  });
  if (state.fill < frame_samples) return true;
  // fill is reset before the id check, so a frame dropped while joining is never sent later.
  state.fill = 0;

  const std::uint32_t my_id = shared.my_id.load(std::memory_order_relaxed);
  if (my_id == 0) return false;  // drained but not sent, so the ring never fills while joining

  level_and_meter(shared, state.frame);
  if (auto error = state.encoder.encode(my_id, state.frame, state.packet)) {
    std::fprintf(stderr, "opus encode: %s\n", error->text().c_str());
    return false;
  }
  // The same packet bytes go to each peer in the snapshot.
  for (const auto& peer : peer_snapshot(shared)) send_to_peer(shared, *peer, state.packet);
  // Returning false makes the caller run the next pass at once, which drains any backlog faster
  // than real time.
  return false;
}

void run_encode_send(std::shared_ptr<SessionShared> shared) {
  auto encoder = FrameEncoder::create(shared->config.opus_bitrate, shared->config.pcm16);
  if (!encoder) {
    std::fprintf(stderr, "opus encoder: %s\n", encoder.error().text().c_str());
    return;
  }
  EncodeSendState state{std::move(*encoder), {}, 0, {}};
  // Reserving the header plus the largest payload keeps the reused packet buffer from reallocating
  // during the loop.
  state.packet.reserve(audio_header_bytes + max_opus_payload_bytes);
  while (shared->running.load(std::memory_order_relaxed)) {
    // The thread sleeps only when no full frame was ready; one frame is 2.5 ms of audio.
    if (encode_send_pass(*shared, state)) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace ondara

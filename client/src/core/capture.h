// The capture side of the audio path: the capture callback, which folds the device's channels
// to stereo, adds the reverb and feeds the capture and monitor rings, and the "encode-send"
// thread that drains the capture ring frame by frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/sample_ring.h"
#include "reverb/reverb.h"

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

// Body of the "encode-send" thread; returns when `running` is cleared.
void run_encode_send(std::shared_ptr<SessionShared> shared);

}  // namespace ondara

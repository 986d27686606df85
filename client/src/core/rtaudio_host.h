// The operating system's audio devices through RtAudio: the AudioHost that the application uses.
//
// Devices come from one RtAudio back end at a time, the first in RtAudio's own order that has
// any device right now (on Linux: JACK when a server is running, then PulseAudio, then ALSA).
// Each enumeration chooses again, so a rescan sees a JACK server that was started later. The
// session's own JACK clients are not offered as devices.
//
// Streams are 32-bit float, interleaved, one RtAudio instance (one JACK client) per stream.
// RtAudio converts sample formats itself; it never converts sample rates.
//
// Thread use: every operation of the host runs on the caller's thread (the user interface's);
// the host keeps no state between calls. Stream callbacks run on RtAudio's (or JACK's) thread.
// Nothing throws out of this module: RtAudio's exceptions and error reports become Error values
// or error-callback texts. Nothing is printed to standard output; RtAudio's warnings are off
// (ALSA and JACK libraries may still write to standard error while probing).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/audio_host.h"

namespace ondara {

// The host over the compiled RtAudio back ends. Never null.
std::shared_ptr<AudioHost> make_system_audio_host();

// The configuration ranges of a device that RtAudio describes with `sample_rates` (Hz, in its
// order) and `channels` channels of one kind: one f32 range per channel count from 1 to
// min(channels, 8), each listed rate as its own range (min = max), so no range covers a rate
// the device did not list. Empty when `channels` is 0. Pure; any thread.
std::vector<ConfigRange> rtaudio_config_ranges(std::span<const unsigned> sample_rates, unsigned channels);

}  // namespace ondara

// An audio host without hardware, for ondara-cli and the benchmarks: one input and one output
// device, each stream driven by its own thread that calls the callback every 128 sample frames
// at 48 kHz, paced by the monotonic clock. The input plays silence, a sine tone or a WAV file;
// what the output is given is discarded or recorded into a WAV file. The recording is written on
// the output stream's own thread, which stands in for a device and has no deadline to miss.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/audio_host.h"

namespace ondara {

struct VirtualAudioOptions {
  std::optional<double> tone_hz;  // absent: the input captures silence
  float tone_amplitude = 0.5f;
  // A 48 kHz WAV file (see read_wav) that the input plays once, from its start, instead of the
  // tone, then silence. It is read each time an input stream is built, so a rebuilt stream
  // starts it over; a read error is the build's error ("PATH: problem").
  std::optional<std::string> input_file;
  // A float stereo 48 kHz WAV file that records every buffer the output's callback fills, as it
  // plays. Created (or truncated) when the first output stream is built, whose build fails
  // with "PATH: problem" if it cannot be; later output streams of the host append to it. A
  // write failure is reported once through the stream's error callback and ends the recording.
  std::optional<std::string> output_file;
  // Called on a stream's own thread just before its first callback, with the steady clock's
  // time of that callback. Later callbacks follow exactly one buffer period apart on that clock
  // (a late one is followed by quicker ones), so sample positions in the input and output files
  // of different processes on one machine can be set against each other.
  std::function<void(DeviceKind kind, std::chrono::steady_clock::time_point first_callback)> on_stream_start = {};
};

inline constexpr const char* virtual_input_name = "Virtual Input";
inline constexpr const char* virtual_output_name = "Virtual Output";

// Makes the host; touches no file until a stream is built. Call from any thread.
std::shared_ptr<AudioHost> make_virtual_audio_host(VirtualAudioOptions options);

}  // namespace ondara

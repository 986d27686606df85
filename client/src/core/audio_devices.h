// Device lookup, stream settings and the opening of the session's capture and playback streams.
// All of it runs on the caller's thread (the user interface's, at start and on a switch).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_host.h"
#include "core/error.h"

namespace ondara {

struct SessionShared;

inline constexpr std::uint32_t sample_rate_hz = 48000;
inline constexpr std::size_t capture_ring_samples = 96000;  // one second of stereo
inline constexpr std::size_t monitor_ring_samples = 9600;   // 100 ms of stereo

// Names of the devices of the kind that report at least one configuration, in enumeration
// order; unreadable names are left out; empty when enumeration fails.
std::vector<std::string> list_device_names(AudioHost& host, DeviceKind kind);

// The default device (no name), or the first device whose lower-cased name contains the
// lower-cased request. Errors: the layer's enumeration error, "no default {kind} device",
// "no {kind} device matching {request} (try --list-devices)".
Result<DevicePtr> find_device(AudioHost& host, DeviceKind kind, const std::optional<std::string>& name);

// The float 48 kHz range with the channel count closest to 2 (first wins a tie), with a
// Fixed(buffer_frames) request. Errors: the layer's query error, or the no-f32/48kHz text.
Result<StreamSettings> choose_stream_settings(const AudioDevice& device, DeviceKind kind, std::uint32_t buffer_frames);

// Opens an unstarted capture stream for the named device (absent: default), logs its line,
// and on success installs fresh capture and monitor ring consumers in `shared`.
Result<std::unique_ptr<AudioStream>> open_input_stream(AudioHost& host, const std::shared_ptr<SessionShared>& shared,
                                                       const std::optional<std::string>& name);

// Opens an unstarted playback stream for the named device (absent: default) and logs its line.
Result<std::unique_ptr<AudioStream>> open_output_stream(AudioHost& host, const std::shared_ptr<SessionShared>& shared,
                                                        const std::optional<std::string>& name);

}  // namespace ondara

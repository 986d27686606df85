// What the user interface hands to start_session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/net_sim.h"
#include "jitter/jitter_buffer.h"

namespace ondara {

// The built-in signaling server address: the configured host name followed by ":80".
std::string default_server_address();

// "room-" followed by six digits taken from the wall clock's sub-second nanoseconds.
std::string generate_room_name();

// The values the engine can use for the numeric settings; ondara-cli rejects anything else.
// The jitter target is bounded by the jitter buffer's own ceiling (0 would only count as 1).
inline constexpr std::uint64_t min_jitter_target_frames = 1;
inline constexpr std::uint64_t max_jitter_target_frames = JitterBuffer::max_target_frames;
// libopus clamps stereo bitrates to 500 bit/s .. 300 kbit/s per channel.
inline constexpr std::int32_t min_opus_bitrate = 500;
inline constexpr std::int32_t max_opus_bitrate = 600000;
// 0 would ask the device layer for its own size (and spin the virtual host). One callback plus
// the monitor's 10 ms of slack must fit the 100 ms monitor ring: 2 * 4320 + 960 = 9600 samples.
inline constexpr std::uint32_t min_buffer_frames = 1;
inline constexpr std::uint32_t max_buffer_frames = 4320;
inline constexpr std::uint32_t max_reverb_percent = 100;

struct SessionConfig {
  std::string server = default_server_address();  // host or host:port
  std::string room = generate_room_name();
  std::string name = "anonymous";
  std::optional<std::string> input_device;   // absent: the system default
  std::optional<std::string> output_device;  // absent: the system default
  std::uint64_t jitter_target_frames = 2;    // initial and minimum jitter target, 2.5 ms frames
  std::int32_t opus_bitrate = 256000;        // bit/s
  std::uint32_t buffer_frames = 128;         // device buffer requested for both streams
  std::uint32_t reverb_percent = 0;          // initial reverb; above 100 counts as 100
  bool pcm16 = false;                        // send uncompressed 16-bit PCM instead of Opus
  std::optional<NetSimSettings> net_sim;     // absent: datagrams are handled as they arrive
};

}  // namespace ondara

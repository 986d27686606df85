// What the user interface hands to start_session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ondara {

// The built-in signaling server address: the configured host name followed by ":80".
std::string default_server_address();

// "room-" followed by six digits taken from the wall clock's sub-second nanoseconds.
std::string generate_room_name();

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
};

}  // namespace ondara

// The signaling conversation's texts: the address the client connects to, the "join" message it
// sends, and the four messages the server sends, read into plain records. Pure functions with no
// I/O; none of them throws. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondara {

inline constexpr std::string_view default_signaling_port = "5210";
inline constexpr std::uint16_t default_relay_udp_port = 7001;

// What the server address (host or host:port) turns into.
struct SignalingAddress {
  std::string host_and_port;  // the address itself if it holds a ":", else address + ":5210"
  std::string url;            // "ws://" + host_and_port + "/ws"
  std::string host;           // host_and_port before its last ":"; also the relay's host
  std::string port;           // host_and_port after its last ":" (TCP port of the WebSocket)
};

SignalingAddress signaling_address(std::string_view server_address);

// The "join" text: compact JSON with members in byte order of their keys,
// {"name":…,"room":…,"transport":"udp","type":"join"}. Non-ASCII UTF-8 travels as it is; only
// the quotation mark, the backslash and control characters are escaped. Bytes that are not
// valid UTF-8 become U+FFFD rather than failing.
std::string join_message(std::string_view room, std::string_view name);

// A peer as the server describes it. Only descriptors with a usable, non-zero id exist: one
// whose id is absent, invalid or 0 is ignored when read.
struct PeerDescriptor {
  std::uint32_t id = 0;        // low 32 bits of the JSON integer, never 0
  std::string name = "?";
  std::string transport = "udp";  // "udp": a desktop client; anything else: a browser

  friend bool operator==(const PeerDescriptor&, const PeerDescriptor&) = default;
};

// "joined": the answer to "join".
struct Joined {
  std::uint32_t id = 0;      // own peer id; 0 when absent
  std::uint64_t token = 0;   // relay token; 0 (no token) when absent or invalid
  std::uint16_t udp_port = default_relay_udp_port;
  std::vector<PeerDescriptor> peers;  // in message order, ignored descriptors left out

  friend bool operator==(const Joined&, const Joined&) = default;
};

// "peer-joined": absent when "peer" is missing, not an object or has no usable id.
struct PeerJoined {
  std::optional<PeerDescriptor> peer;

  friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
};

// "peer-left": id 0 matches no peer.
struct PeerLeft {
  std::uint32_t id = 0;

  friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
};

// "peer-endpoint": a peer's public UDP endpoint; an empty addr resolves to nothing.
struct PeerEndpoint {
  std::uint32_t id = 0;
  std::string addr;
  std::uint16_t port = 0;

  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

using ServerMessage = std::variant<Joined, PeerJoined, PeerLeft, PeerEndpoint>;

// Reads one text frame from the server. Nothing for text that is not JSON, a value that is not
// an object, an object without a string "type", or an unknown type. Member names are
// case-sensitive; missing or invalid members take the defaults above.
std::optional<ServerMessage> parse_server_message(std::string_view text);

// A relay token as the server writes it: decimal digits, optionally after one "+", fitting in
// 64 bits. Anything else gives 0.
std::uint64_t parse_token(std::string_view text);

}  // namespace ondara

// The eight UDP packet kinds exchanged with peers and the server's relay: one packet per
// datagram, byte 0 the type, integers little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace ondara {

using Bytes = std::span<const std::uint8_t>;

namespace packet_type {
inline constexpr std::uint8_t relay_register = 0x01;
inline constexpr std::uint8_t public_addr = 0x02;
inline constexpr std::uint8_t probe = 0x03;
inline constexpr std::uint8_t probe_ack = 0x04;
inline constexpr std::uint8_t audio = 0x10;
inline constexpr std::uint8_t ping = 0x20;
inline constexpr std::uint8_t pong = 0x21;
inline constexpr std::uint8_t relay_forward = 0x30;
}  // namespace packet_type

// Tells the relay at which UDP endpoint this client is reached; repeated as a keep-alive.
struct RelayRegister {
  std::uint64_t token = 0;
};
// The relay's report of this client's public endpoint. The address octets are in network
// order (while the port is little-endian like every integer here); 4 or 16 of them are usable.
struct PublicAddr {
  std::uint16_t port = 0;
  Bytes address;
};
struct Probe {
  std::uint32_t sender_id = 0;
};
struct ProbeAck {
  std::uint32_t sender_id = 0;
};
struct Audio {
  std::uint32_t sender_id = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;  // samples per channel at 48 kHz; receivers ignore it
  std::uint8_t codec = 0;
  Bytes payload;
};
struct Ping {
  std::uint32_t sender_id = 0;
  std::uint64_t sent_us = 0;  // the sender's clock_us
};
struct Pong {
  std::uint32_t sender_id = 0;
  std::uint64_t echoed_us = 0;    // the answered ping's sending time, unchanged
  std::uint64_t responder_us = 0;  // informational
};
// Asks the relay to deliver `inner`, a complete packet, to peer `target_id`.
struct RelayForward {
  std::uint32_t target_id = 0;
  Bytes inner;
};

using Packet = std::variant<RelayRegister, PublicAddr, Probe, ProbeAck, Audio, Ping, Pong, RelayForward>;

// Minimum datagram lengths, type byte included.
inline constexpr std::size_t audio_header_bytes = 12;
inline constexpr std::size_t relay_forward_header_bytes = 5;
// Longest datagram accepted on receipt.
inline constexpr std::size_t max_datagram_bytes = 2048;

// Clears `buffer` and writes `packet` into it. Cannot fail; reusing one buffer per thread
// avoids allocating once it has grown. Any thread.
void encode_packet(const Packet& packet, std::vector<std::uint8_t>& buffer);

// Parses one received datagram. Nothing for an empty datagram, an unknown type or one shorter
// than its kind needs; trailing bytes of fixed-size kinds are ignored. Field values are not
// checked. The spans of the result point into `datagram`. Any thread; no allocation.
std::optional<Packet> decode_packet(Bytes datagram);

}  // namespace ondara

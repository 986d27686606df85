/*
 * Encoding visits the variant with Writer, which appends the type byte and then each field in a
 * fixed order. Decoding switches on byte 0, checks the minimum length for that kind, and reads
 * fields at fixed offsets. Variable parts are returned as spans into the datagram, so a decoded
 * packet must not outlive the buffer it came from.
 */
#include "core/packet.h"

#include <type_traits>

namespace ondara {

namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_bytes(std::vector<std::uint8_t>& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

template <class T>
T get(Bytes in, std::size_t offset) {
  T value = 0;
  // Each byte is widened to T before the shift, so bytes 4 to 7 of a uint64_t land in the upper
  // half. Callers must check the length before reading.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[offset + i]) << (8 * i));
  return value;
}

struct Writer {
  std::vector<std::uint8_t>& out;

  void operator()(const RelayRegister& p) {
    out.push_back(packet_type::relay_register);
    put(out, p.token);
  }
  void operator()(const PublicAddr& p) {
    out.push_back(packet_type::public_addr);
    put(out, p.port);
    // Layout: type, a 2-byte port, one length byte, then the address bytes. decode reads that
    // length at offset 3.
    out.push_back(static_cast<std::uint8_t>(p.address.size()));
    put_bytes(out, p.address);
  }
  void operator()(const Probe& p) {
    out.push_back(packet_type::probe);
    put(out, p.sender_id);
  }
  void operator()(const ProbeAck& p) {
    out.push_back(packet_type::probe_ack);
    put(out, p.sender_id);
  }
  void operator()(const Audio& p) {
    // Offsets: sender 1–4, sequence 5–6, timestamp 7–10, codec 11, and the payload from 12
    // (audio_header_bytes) to the end.
    out.push_back(packet_type::audio);
    put(out, p.sender_id);
    put(out, p.sequence);
    put(out, p.timestamp);
    out.push_back(p.codec);
    put_bytes(out, p.payload);
  }
  void operator()(const Ping& p) {
    out.push_back(packet_type::ping);
    put(out, p.sender_id);
    put(out, p.sent_us);
  }
  void operator()(const Pong& p) {
    out.push_back(packet_type::pong);
    put(out, p.sender_id);
    put(out, p.echoed_us);
    put(out, p.responder_us);
  }
  void operator()(const RelayForward& p) {
    out.push_back(packet_type::relay_forward);
    put(out, p.target_id);
    // The inner packet follows the 5-byte header unchanged and runs to the end of the datagram.
    put_bytes(out, p.inner);
  }
};

}  // namespace

void encode_packet(const Packet& packet, std::vector<std::uint8_t>& buffer) {
  // clear keeps the capacity, so a reused buffer stops allocating once it has grown.
  buffer.clear();
  std::visit(Writer{buffer}, packet);
}

std::optional<Packet> decode_packet(Bytes d) {
  if (d.empty()) return std::nullopt;
  const std::size_t length = d.size();
  switch (d[0]) {
    case packet_type::relay_register:
      // Type byte plus an 8-byte token.
      if (length < 9) return std::nullopt;
      return RelayRegister{get<std::uint64_t>(d, 1)};
    case packet_type::public_addr: {
      if (length < 4) return std::nullopt;
      const std::size_t n = d[3];
      // For example, an address length of 4 needs at least 8 bytes in total.
      if (4 + n > length) return std::nullopt;
      return PublicAddr{get<std::uint16_t>(d, 1), d.subspan(4, n)};
    }
    case packet_type::probe:
      if (length < 5) return std::nullopt;
      return Probe{get<std::uint32_t>(d, 1)};
    case packet_type::probe_ack:
      if (length < 5) return std::nullopt;
      return ProbeAck{get<std::uint32_t>(d, 1)};
    case packet_type::audio:
      if (length < audio_header_bytes) return std::nullopt;
      return Audio{get<std::uint32_t>(d, 1), get<std::uint16_t>(d, 5), get<std::uint32_t>(d, 7), d[11],
                   d.subspan(audio_header_bytes)};
    case packet_type::ping:
      // 1 + 4 + 8 = 13 bytes.
      if (length < 13) return std::nullopt;
      return Ping{get<std::uint32_t>(d, 1), get<std::uint64_t>(d, 5)};
    case packet_type::pong:
      // 1 + 4 + 8 + 8 = 21 bytes.
      if (length < 21) return std::nullopt;
      return Pong{get<std::uint32_t>(d, 1), get<std::uint64_t>(d, 5), get<std::uint64_t>(d, 13)};
    case packet_type::relay_forward:
      if (length < relay_forward_header_bytes) return std::nullopt;
      // A forward with an empty inner packet still decodes.
      return RelayForward{get<std::uint32_t>(d, 1), d.subspan(relay_forward_header_bytes)};
    default:
      return std::nullopt;
  }
}

}  // namespace ondara

/*
 * Tests encode_packet and decode_packet on the Packet variant. It checks the exact wire layouts,
 * which are a type byte followed by little-endian fields, and that the output buffer is reused. It
 * also checks that short, empty and unknown datagrams are rejected, that payload views point into
 * the input, that trailing bytes are tolerated, and that every kind round-trips. A final
 * deterministic mutation loop checks that anything the decoder accepts re-encodes to a prefix of
 * the mutated bytes.
 */
#include "core/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondara {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Wraps encode_packet so whole byte vectors can be compared.
ByteVector encode(const Packet& packet) {
  ByteVector out;
  encode_packet(packet, out);
  return out;
}

TEST(Packet, EncodesTheWireLayouts) {
  const ByteVector ping = encode(Ping{7, 1000});
  // Ping: type 0x20, 4-byte sender 7, then the 8-byte value 1000 (0x03E8) lowest byte first.
  EXPECT_EQ(ping, (ByteVector{0x20, 0x07, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}));

  // RelayForward: type 0x30, 4-byte target 3, then the inner datagram copied as is.
  ByteVector forward = {0x30, 0x03, 0, 0, 0};
  forward.insert(forward.end(), ping.begin(), ping.end());
  EXPECT_EQ(encode(RelayForward{3, ping}), forward);

  // The 8-byte value is written lowest byte first, so 0x08 leads.
  EXPECT_EQ(encode(RelayRegister{0x0102030405060708ULL}), (ByteVector{0x01, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(encode(Probe{0x01020304}), (ByteVector{0x03, 4, 3, 2, 1}));
  EXPECT_EQ(encode(ProbeAck{5}), (ByteVector{0x04, 5, 0, 0, 0}));
  const ByteVector payload = {0xAA, 0xBB};
  // Audio: type 0x10, 4-byte sender, 2-byte sequence (0xFFFE as FE FF), 4-byte timestamp, codec
  // byte, then the payload to the end.
  EXPECT_EQ(encode(Audio{9, 0xFFFE, 120, 4, payload}),
            (ByteVector{0x10, 9, 0, 0, 0, 0xFE, 0xFF, 120, 0, 0, 0, 4, 0xAA, 0xBB}));
  // Type byte plus 4-byte sender plus two 8-byte times is 21 bytes.
  EXPECT_EQ(encode(Pong{1, 2, 3}).size(), 21u);
  const ByteVector ip = {192, 0, 2, 7};
  // PublicAddr: type, 2-byte port 0x1234, address length byte 4, then the address bytes.
  EXPECT_EQ(encode(PublicAddr{0x1234, ip}), (ByteVector{0x02, 0x34, 0x12, 4, 192, 0, 2, 7}));
}

TEST(Packet, EncodingReusesAndClearsTheBuffer) {
  // Starting from 100 bytes of 0xEE, only the 5 encoded bytes remain, so encoding replaces the
  // contents instead of appending.
  ByteVector buffer(100, 0xEE);
  encode_packet(Probe{1}, buffer);
  EXPECT_EQ(buffer, (ByteVector{0x03, 1, 0, 0, 0}));
}

TEST(Packet, RejectsShortUnknownAndEmptyDatagrams) {
  struct Case {
    const char* what;
    ByteVector bytes;
  };
  // Each "short" case is one byte below its kind's minimum; audio needs a 12-byte header, so 11
  // bytes fail.
  const Case cases[] = {
      {"empty", {}},
      {"lone audio type", {0x10}},
      {"audio one byte short", ByteVector(11, 0x10)},
      {"public addr of 3 bytes", {0x02, 0x34, 0x12}},
      {"public addr with n past the end", {0x02, 0x34, 0x12, 5, 192, 0, 2, 7}},
      {"pong one byte short", ByteVector(20, 0x21)},
      {"register one byte short", ByteVector(8, 0x01)},
      {"probe one byte short", {0x03, 1, 0, 0}},
      {"ping one byte short", ByteVector(12, 0x20)},
      {"relay forward one byte short", {0x30, 1, 0, 0}},
      {"type 0x05", {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 0x11", {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 0xFF", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_packet(c.bytes).has_value()) << c.what;
}

TEST(Packet, DecodesTheMinimalAudioWithAnEmptyPayload) {
  // Exactly the 12-byte header with codec 5 and nothing after it.
  ByteVector bytes = {0x10, 7, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 5};
  const auto packet = decode_packet(bytes);
  ASSERT_TRUE(packet.has_value());
  const auto& audio = std::get<Audio>(*packet);
  EXPECT_EQ(audio.sender_id, 7u);
  EXPECT_EQ(audio.sequence, 0x1234);
  EXPECT_EQ(audio.timestamp, 0x12345678u);
  EXPECT_EQ(audio.codec, 5);
  EXPECT_TRUE(audio.payload.empty());
}

TEST(Packet, PayloadsPointIntoTheDatagram) {
  ByteVector bytes = {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 9, 8, 7};
  const auto audio = std::get<Audio>(*decode_packet(bytes));
  // The payload views the input at offset 12 instead of copying it, so the datagram must outlive
  // the decoded packet.
  EXPECT_EQ(audio.payload.data(), bytes.data() + 12);
  EXPECT_EQ(audio.payload.size(), 3u);

  ByteVector forward = {0x30, 3, 0, 0, 0, 0x20, 1, 2};
  const auto relay = std::get<RelayForward>(*decode_packet(forward));
  EXPECT_EQ(relay.target_id, 3u);
  // The inner datagram starts right after the 5-byte header.
  EXPECT_EQ(relay.inner.data(), forward.data() + 5);
}

TEST(Packet, DecodesPublicAddrAndIgnoresTrailingBytes) {
  // The final 0xFF lies past the 4 address bytes and is ignored.
  ByteVector bytes = {0x02, 0x34, 0x12, 4, 192, 0, 2, 7, 0xFF};
  const auto addr = std::get<PublicAddr>(*decode_packet(bytes));
  // 0x1234 read lowest byte first is 4660.
  EXPECT_EQ(addr.port, 4660);
  EXPECT_EQ(ByteVector(addr.address.begin(), addr.address.end()), (ByteVector{192, 0, 2, 7}));

  // Any address length is well-formed; only the receiver decides it is unusable.
  ByteVector odd = {0x02, 0, 0, 1, 9};
  EXPECT_EQ(std::get<PublicAddr>(*decode_packet(odd)).address.size(), 1u);
}

TEST(Packet, PongIgnoresExtraBytesAndSenderZeroIsAccepted) {
  ByteVector bytes = encode(Pong{0, 1000, 2000});
  const auto exact = std::get<Pong>(*decode_packet(bytes));
  // Padding to 30 bytes leaves the first 21 unchanged, and only those are read.
  bytes.resize(30, 0x55);
  const auto longer = std::get<Pong>(*decode_packet(bytes));
  EXPECT_EQ(exact.sender_id, 0u);
  EXPECT_EQ(longer.echoed_us, 1000u);
  EXPECT_EQ(longer.responder_us, 2000u);
}

TEST(Packet, EveryKindRoundTrips) {
  const ByteVector payload = {1, 2, 3};
  // Extreme field values check that nothing is truncated on the way through.
  const Packet packets[] = {RelayRegister{~0ULL}, PublicAddr{65535, payload}, Probe{~0U},     ProbeAck{1},
                            Audio{2, 65535, ~0U, 0xFF, payload},            Ping{3, ~0ULL}, Pong{4, 5, 6},
                            RelayForward{7, payload}};
  for (const auto& packet : packets) {
    const ByteVector bytes = encode(packet);
    const auto decoded = decode_packet(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->index(), packet.index());
    // Re-encoding must reproduce the original bytes exactly, not just the same kind.
    EXPECT_EQ(encode(*decoded), bytes);
  }
}

// A bounded, deterministic run of mutated datagrams: decoding never reads out of bounds
// (checked under the sanitizers) and whatever it accepts re-encodes to a prefix of the input.
TEST(Packet, MutatedDatagramsDecodeSafely) {
  std::vector<ByteVector> seeds;
  for (const Packet& p : {Packet{Ping{7, 1000}}, Packet{Pong{1, 2, 3}}, Packet{RelayRegister{5}}, Packet{Probe{9}}}) {
    seeds.push_back(encode(p));
  }
  const ByteVector payload(40, 0x42);
  seeds.push_back(encode(Audio{1, 2, 3, 4, payload}));
  seeds.push_back(encode(RelayForward{3, seeds[0]}));
  const ByteVector ip = {1, 2, 3, 4};
  seeds.push_back(encode(PublicAddr{80, ip}));

  // Xorshift64 from a fixed nonzero state, so every run makes the same mutations.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    ByteVector datagram = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // Three edit kinds: overwrite a random byte, resize, or append a random byte.
      switch (next() % 3) {
        case 0:
          if (!datagram.empty()) datagram[next() % datagram.size()] = static_cast<std::uint8_t>(next());
          break;
        case 1:
          // The new length is below size+8, so the datagram can shrink to empty or gain up to 7
          // zero bytes.
          datagram.resize(next() % (datagram.size() + 8));
          break;
        default:
          datagram.push_back(static_cast<std::uint8_t>(next()));
      }
    }
    const auto packet = decode_packet(datagram);
    if (!packet) continue;
    ++accepted;
    const ByteVector again = encode(*packet);
    // Trailing bytes may be ignored, so the re-encoding can be shorter, but it must match the
    // start of the input.
    ASSERT_LE(again.size(), datagram.size());
    ASSERT_TRUE(std::equal(again.begin(), again.end(), datagram.begin())) << "round " << round;
  }
  // Ensures enough mutations decode for the prefix check to mean something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace ondara

/*
 * Tests the UDP transport: what handle_datagram accepts and answers, which path send_to_peer
 * picks, what punch_tick sends and when it drops a direct path, the format of stats_line, and
 * run_udp_recv with and without network simulation. The fixture builds a SessionShared with my_id
 * 9 on a loopback socket, plus three Endpoint sockets standing for a peer, an unrelated sender and
 * the relay. Encoded packets are fed straight to the handler with a chosen source address, and
 * replies are read back from the endpoints.
 */
#include "core/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/session_shared.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using ByteVector = std::vector<std::uint8_t>;

SocketAddress loopback(std::uint16_t port) { return SocketAddress::v4(127, 0, 0, 1, port); }

// A socket on 127.0.0.1 that stands for another peer or for the relay.
struct Endpoint {
  UdpSocket socket;
  SocketAddress address;

  Endpoint() {
    // Port 0 lets the system choose a free port, which is then read back into address.
    auto bound = UdpSocket::bind("127.0.0.1", 0);
    EXPECT_TRUE(bound);
    socket = std::move(*bound);
    // The call returns something falsy on success; the 100 ms bound keeps receive and drain from
    // blocking forever.
    EXPECT_FALSE(socket.set_receive_timeout(100));
    address = loopback(socket.local_port());
  }

  // The next datagram, or nothing within the 100 ms time-out.
  std::optional<ByteVector> receive() {
    // The buffer is cut to the received length so it compares equal to an encode result.
    ByteVector buffer(2048);
    SocketAddress source;
    const auto length = socket.receive_from(buffer, source);
    if (!length) return std::nullopt;
    buffer.resize(*length);
    return buffer;
  }
  // Drops everything queued for this endpoint.
  void drain() {
    // Each empty receive waits the full time-out, so drain returns about 100 ms after the last
    // queued datagram.
    while (receive()) {
    }
  }
};

ByteVector encode(const Packet& packet) {
  ByteVector bytes;
  encode_packet(packet, bytes);
  return bytes;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    auto socket = UdpSocket::bind("127.0.0.1", 0);
    EXPECT_TRUE(socket);
    // The session's own socket sends the replies; my_id 9 is the sender in ProbeAck{9}, Probe{9}
    // and Ping{9, ...} below.
    shared = std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
    shared->my_id = 9;
    me = loopback(shared->socket.local_port());
  }

  std::shared_ptr<PeerInfo> add_peer(std::uint32_t id, std::optional<SocketAddress> candidate = std::nullopt) {
    // A peer gets a candidate address only when one is given, and is stored under its id in the
    // shared table.
    auto peer = *make_peer(id, "peer" + std::to_string(id), "udp", 2);
    peer->candidate.set(candidate);
    shared->peers.with([&](PeerTable& table) { table[id] = peer; });
    return peer;
  }
  void set_relay() { shared->relay_addr.set(relay.address); }

  std::vector<std::string> log() {
    return shared->log.with([](const LogRing& ring) {
      return std::vector<std::string>(ring.lines().begin(), ring.lines().end());
    });
  }
  void handle(const Packet& packet, const SocketAddress& source) {
    const ByteVector bytes = encode(packet);
    // No receive thread runs in these tests, so every effect of the handler is visible when this
    // returns.
    handle_datagram(*shared, bytes, source);
  }

  std::shared_ptr<SessionShared> shared;
  SocketAddress me;
  Endpoint peer_end;
  Endpoint stranger;
  Endpoint relay;
};

TEST_F(TransportTest, AProbeFromTheCandidateOpensTheDirectPathOnceAndIsAlwaysAnswered) {
  auto peer = add_peer(7, peer_end.address);
  // ~0 marks the last receipt as unset, so the LE check below shows that the probe wrote a real
  // time.
  const std::uint64_t unset = ~0ULL;
  peer->last_direct_rx_us = unset;
  handle(Probe{7}, peer_end.address);

  EXPECT_EQ(peer->direct.get(), peer_end.address);
  EXPECT_LE(peer->last_direct_rx_us.load(), clock_us());
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0], "peer 7: direct P2P path established (" + peer_end.address.to_string() + ")");
  EXPECT_EQ(peer_end.receive(), encode(ProbeAck{9}));

  // A repeated probe gets another answer but logs no second "established" line.
  handle(Probe{7}, peer_end.address);
  EXPECT_EQ(peer_end.receive(), encode(ProbeAck{9}));
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(TransportTest, UnknownSendersAndUnexpectedAddressesAreDroppedWithoutAnswer) {
  auto peer = add_peer(7, peer_end.address);
  const ByteVector payload = {1, 2, 3};
  handle(Audio{8, 0, 0, 4, payload}, peer_end.address);  // unknown id, right address
  handle(Audio{7, 0, 0, 4, payload}, stranger.address);  // known id, wrong address
  handle(Probe{7}, stranger.address);
  handle(Ping{7, 5}, stranger.address);

  // None of the four packets reached the jitter buffer, set the direct path, drew a reply or
  // logged anything.
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.received(); }), 0u);
  EXPECT_FALSE(peer->direct.get().has_value());
  EXPECT_FALSE(stranger.receive().has_value());
  EXPECT_TRUE(log().empty());
}

TEST_F(TransportTest, AudioFromTheCandidateIsInsertedWithItsCodecByteAndMarksTheDirectPath) {
  auto peer = add_peer(7, peer_end.address);
  const ByteVector payload = {0xAA, 0xBB};
  handle(Audio{7, 3, 360, 5, payload}, peer_end.address);
  EXPECT_EQ(peer->direct.get(), peer_end.address);
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.received(); }), 1u);
}

TEST_F(TransportTest, WithoutARelayAddressEverythingCountsAsDirect) {
  auto peer = add_peer(7);
  const std::uint8_t ip[4] = {192, 0, 2, 7};
  // With no relay_addr set, relay.address is just another stranger: its PublicAddr is ignored, and
  // its audio is dropped because it is not the candidate.
  handle(PublicAddr{4660, ip}, relay.address);
  handle(Audio{7, 0, 0, 4, {}}, relay.address);  // not the candidate: dropped
  EXPECT_FALSE(shared->public_addr.get().has_value());
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.received(); }), 0u);
}

TEST_F(TransportTest, RelayedPacketsAreAcceptedButNeverMarkTheDirectPath) {
  set_relay();
  auto peer = add_peer(7);
  handle(Audio{7, 0, 0, 4, {}}, relay.address);
  handle(ProbeAck{7}, relay.address);
  handle(Pong{7, 0, 0}, relay.address);
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.received(); }), 1u);
  EXPECT_FALSE(peer->direct.get().has_value());
  EXPECT_TRUE(log().empty());

  handle(Probe{7}, relay.address);  // answered unwrapped to the relay
  EXPECT_EQ(relay.receive(), encode(ProbeAck{9}));
}

TEST_F(TransportTest, ARelayedPingIsAnsweredWithA26BytePongWrappedForItsSender) {
  set_relay();
  handle(Ping{7, 1234}, relay.address);
  const auto answer = relay.receive();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 26u);
  // 26 bytes are a 5-byte relay prefix, 0x30 followed by the id 7 as 7,0,0,0, and then the Pong,
  // whose first encoded byte is 0x21; decoding from offset 5 gives the Pong.
  EXPECT_EQ(ByteVector(answer->begin(), answer->begin() + 6), (ByteVector{0x30, 7, 0, 0, 0, 0x21}));
  const auto pong = std::get<Pong>(*decode_packet(Bytes(*answer).subspan(5)));
  EXPECT_EQ(pong.sender_id, 9u);
  EXPECT_EQ(pong.echoed_us, 1234u);
}

TEST_F(TransportTest, PongsSetTheRoundTripTimeAndAFutureEchoGivesZero) {
  auto peer = add_peer(7, peer_end.address);
  const std::uint64_t now = clock_us();
  // The echo lies 5 ms in the past, or at zero when the clock is younger than 5 ms, so the rtt is
  // at least min(now, 5000).
  handle(Pong{7, now > 5000 ? now - 5000 : 0, 0}, peer_end.address);
  EXPECT_GE(peer->rtt_us.load(), std::min<std::uint64_t>(now, 5000));
  EXPECT_EQ(peer->direct.get(), peer_end.address);

  // An echo a minute ahead of the clock would give a negative time; the rtt becomes 0 instead.
  handle(Pong{7, now + 60'000'000, 0}, peer_end.address);
  EXPECT_EQ(peer->rtt_us.load(), 0u);
}

TEST_F(TransportTest, PublicAddrIsTakenOnlyFromTheRelayAndOnlyWith4Or16Octets) {
  set_relay();
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  handle(PublicAddr{5000, v6}, relay.address);
  EXPECT_EQ(shared->public_addr.get(), "2001:db8::1:5000");

  const std::uint8_t v4[4] = {192, 0, 2, 7};
  // Neither a sender other than the relay nor a 5-octet address changes the stored value.
  handle(PublicAddr{4660, v4}, stranger.address);
  const std::uint8_t odd[5] = {1, 2, 3, 4, 5};
  handle(PublicAddr{1, odd}, relay.address);
  EXPECT_EQ(shared->public_addr.get(), "2001:db8::1:5000");
}

TEST_F(TransportTest, SendToPeerPrefersTheDirectPathThenTheRelayThenNothing) {
  auto peer = add_peer(7);
  const ByteVector ping = encode(Ping{9, 1});
  send_to_peer(*shared, *peer, ping);  // neither path: silently nothing
  EXPECT_FALSE(relay.receive().has_value());

  set_relay();
  send_to_peer(*shared, *peer, ping);
  // The same 5-byte prefix, here carrying the destination peer's id.
  ByteVector forward = {0x30, 7, 0, 0, 0};
  forward.insert(forward.end(), ping.begin(), ping.end());
  EXPECT_EQ(relay.receive(), forward);

  // Once a direct path is set it wins: the packet goes there unwrapped and the relay gets nothing.
  peer->direct.set(peer_end.address);
  send_to_peer(*shared, *peer, ping);
  EXPECT_EQ(peer_end.receive(), ping);
  EXPECT_FALSE(relay.receive().has_value());
}

TEST_F(TransportTest, PunchSendsNothingBeforeJoining) {
  // my_id 0 is the state before joining; even with a relay token and a candidate, twenty ticks
  // send nothing.
  shared->my_id = 0;
  shared->relay_token = 5;
  set_relay();
  add_peer(7, peer_end.address);
  for (std::uint64_t tick = 1; tick <= 20; ++tick) punch_tick(*shared, tick, clock_us());
  EXPECT_FALSE(peer_end.receive().has_value());
  EXPECT_FALSE(relay.receive().has_value());
}

TEST_F(TransportTest, PunchProbesEveryTickPingsThroughTheRelayEveryTenthAndRegistersEveryTwentieth) {
  set_relay();
  add_peer(7, peer_end.address);
  punch_tick(*shared, 1, 100);
  EXPECT_EQ(peer_end.receive(), encode(Probe{9}));
  EXPECT_FALSE(relay.receive().has_value());  // no token yet, no ping on tick 1

  shared->relay_token = 0;
  // Tick 20 is a multiple of ten and of twenty: the candidate gets a probe and the relay an
  // 18-byte wrapped ping; relay_token 0 suppresses the registration.
  punch_tick(*shared, 20, 2000);
  EXPECT_EQ(peer_end.receive(), encode(Probe{9}));
  const auto ping = relay.receive();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->size(), 18u);
  EXPECT_EQ((*ping)[0], 0x30);
  EXPECT_FALSE(relay.receive().has_value());  // token 0: no registration

  shared->relay_token = 77;
  // With a nonzero token, tick 40 sends the registration first and then the wrapped ping.
  punch_tick(*shared, 40, 4000);
  EXPECT_EQ(relay.receive(), encode(RelayRegister{77}));
  EXPECT_EQ(relay.receive()->size(), 18u);
}

TEST_F(TransportTest, ADirectPathSilentForMoreThanThreeSecondsFallsBackToTheRelay) {
  auto peer = add_peer(5, peer_end.address);
  peer->direct.set(peer_end.address);
  // The silence limit counts from this last receipt at 1 s.
  peer->last_direct_rx_us = 1'000'000;

  punch_tick(*shared, 1, 1'000'000 + 3'000'000);  // exactly 3 s: kept
  EXPECT_TRUE(peer->direct.get().has_value());
  EXPECT_TRUE(log().empty());

  // 3.05 s of silence is past the limit: the direct path is cleared and one line is logged.
  punch_tick(*shared, 2, 1'000'000 + 3'050'000);
  EXPECT_FALSE(peer->direct.get().has_value());
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0], "peer 5: direct path lost, falling back to relay");

  // Probes queued by earlier ticks are thrown away so that the next receive shows tick 3's probe.
  peer_end.drain();
  punch_tick(*shared, 3, 1'000'000 + 3'150'000);  // probing resumes at once
  EXPECT_EQ(peer_end.receive(), encode(Probe{9}));
}

TEST_F(TransportTest, ADirectPeerIsPingedStraightEveryTenthTickAndNotProbed) {
  set_relay();
  // The candidate is the stranger endpoint while the direct path is peer_end, so any probe would
  // show up at stranger.
  auto peer = add_peer(5, stranger.address);
  peer->direct.set(peer_end.address);
  peer->last_direct_rx_us = 1000;
  punch_tick(*shared, 9, 2000);
  EXPECT_FALSE(stranger.receive().has_value());
  // On tick 10 the ping goes unwrapped to the direct address, carrying the tick's time 3000, and
  // nothing goes through the relay.
  punch_tick(*shared, 10, 3000);
  EXPECT_EQ(peer_end.receive(), encode(Ping{9, 3000}));
  EXPECT_FALSE(relay.receive().has_value());
}

TEST_F(TransportTest, StatisticsLineHasTheDocumentedFormat) {
  auto alice = *make_peer(3, "alice", "udp", 3);
  alice->direct.set(peer_end.address);
  alice->rtt_us = 12345;
  alice->jitter.with([](JitterBuffer& jitter) {
    const auto t0 = JitterClock::now();
    for (std::uint16_t seq = 0; seq < 3; ++seq) jitter.insert(seq, {4});
    for (int i = 0; i < 3; ++i) jitter.pull(t0);
    jitter.pull(t0);  // runs dry: one underrun, target 3 → 4
    for (std::uint16_t seq = 3; seq < 7; ++seq) jitter.insert(seq, {4});
  });
  auto bob = *make_peer(4, "bob", "ws", 2);
  bob->rtt_us = 50;

  // Alice has a direct path and shows p2p, while bob shows relay. The rtt prints in milliseconds
  // with one decimal: 12345 us becomes 12.3ms and 50 us becomes 0.1ms. Each entry ends with a
  // space.
  EXPECT_EQ(stats_line({alice, bob}),
            "[alice#3 p2p rtt=12.3ms buf=4 tgt=10.0ms plc=0 ur=1] [bob#4 relay rtt=0.1ms buf=0 tgt=5.0ms plc=0 ur=0] ");
}

TEST_F(TransportTest, TheReceiveThreadHandlesRealDatagramsAndEndsWhenStopped) {
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(socket);
  // The 200 ms receive time-out bounds how long run_udp_recv takes to see running turn false.
  ASSERT_FALSE(socket->set_receive_timeout(200));
  auto session = std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
  session->my_id = 9;
  auto peer = *make_peer(7, "p", "udp", 2);
  peer->candidate.set(peer_end.address);
  session->peers.with([&](PeerTable& table) { table[7] = peer; });

  // Unlike the fixture tests, these datagrams arrive over the real socket and are handled on a
  // separate thread.
  std::thread receiver(run_udp_recv, session);
  const auto target = loopback(session->socket.local_port());
  ASSERT_TRUE(peer_end.socket.send_to(encode(Ping{7, 42}), target));
  std::optional<ByteVector> answer;
  // The assignment inside the lambda keeps the reply that ended the wait.
  ASSERT_TRUE(test::eventually([&] { return (answer = peer_end.receive()).has_value(); }));
  EXPECT_EQ(std::get<Pong>(*decode_packet(*answer)).echoed_us, 42u);

  session->running = false;
  receiver.join();  // returns within one receive time-out
}

// A session whose receive thread runs behind the given network simulation, with peer 7 at
// `peer_end`.
std::shared_ptr<SessionShared> simulated_session(const NetSimSettings& sim, const SocketAddress& peer_end,
                                                 std::shared_ptr<PeerInfo>& peer) {
  // This is the same setup as the previous test, with net_sim set before the session is built; the
  // peer is handed back through the reference.
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  EXPECT_TRUE(socket);
  EXPECT_FALSE(socket->set_receive_timeout(200));
  SessionConfig config;
  config.net_sim = sim;
  auto session = std::make_shared<SessionShared>(std::move(config), std::move(*socket));
  session->my_id = 9;
  peer = *make_peer(7, "p", "udp", 2);
  peer->candidate.set(peer_end);
  session->peers.with([&](PeerTable& table) { table[7] = peer; });
  return session;
}

TEST_F(TransportTest, TheSimulatedDelayHoldsEveryDatagramBeforeItIsHandled) {
  std::shared_ptr<PeerInfo> peer;
  auto session = simulated_session({.delay_ms = 300}, peer_end.address, peer);
  std::thread receiver(run_udp_recv, session);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer_end.socket.send_to(encode(Probe{7}), loopback(session->socket.local_port())));
  std::optional<ByteVector> answer;
  ASSERT_TRUE(test::eventually([&] { return (answer = peer_end.receive()).has_value(); }));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(std::holds_alternative<ProbeAck>(*decode_packet(*answer)));
  // With a 300 ms delay the ProbeAck cannot arrive sooner than 300 ms after the probe was sent,
  // and the probe still sets the direct path.
  EXPECT_GE(waited, std::chrono::milliseconds(300)) << "answered before the hold ended";
  EXPECT_EQ(peer->direct.get(), peer_end.address);
  session->running = false;
  receiver.join();
}

TEST_F(TransportTest, ADatagramTheSimulationDropsIsNeverHandled) {
  std::shared_ptr<PeerInfo> peer;
  // A loss of 1.0 drops every datagram, so neither the twenty audio packets nor the probe reach
  // the handler.
  auto session = simulated_session({.loss = 1.0}, peer_end.address, peer);
  std::thread receiver(run_udp_recv, session);
  const auto target = loopback(session->socket.local_port());
  for (std::uint16_t sequence = 0; sequence < 20; ++sequence) {
    ASSERT_TRUE(peer_end.socket.send_to(encode(Audio{7, sequence, 0, 5, {}}), target));
  }
  ASSERT_TRUE(peer_end.socket.send_to(encode(Probe{7}), target));
  // Ten receive time-outs of the peer's socket: the answer a handled probe gets comes in well under one.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(peer_end.receive().has_value());
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& jitter) { return jitter.received(); }), 0u);
  EXPECT_FALSE(peer->direct.get().has_value());
  session->running = false;
  receiver.join();
}

}  // namespace
}  // namespace ondara

// The receive thread's handling of datagrams and what playback makes of the audio they carry:
// each record of the input (see fuzz_input.h) is one datagram, its selector byte picking the
// source among the relay, peer 7's announced candidate, peer 9's confirmed direct address and a
// stranger. All four are sockets of this process on 127.0.0.1, so every answer the session
// sends is read back and checked. Then every peer's playback pulls and decodes until its jitter
// buffer is empty, so fuzzed audio payloads also reach the decoders.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/packet.h"
#include "core/peer.h"
#include "core/playout.h"
#include "core/session_shared.h"
#include "core/transport.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/loopback_sink.h"

namespace ondara {
namespace {

using fuzz::check;

constexpr std::uint32_t my_id = 5;

// One remote endpoint: its socket and its address as the session sees it.
struct Sink {
  fuzz::LoopbackSink socket;
  SocketAddress address;

  static Sink open() {
    const auto socket = fuzz::LoopbackSink::open();
    return {socket, SocketAddress::v4(127, 0, 0, 1, socket.port)};
  }
  std::vector<std::vector<std::uint8_t>> drain() const { return socket.drain(); }
};

enum SourceKind { relay, candidate_of_7, direct_of_9, stranger, source_count };
std::array<Sink, source_count> sinks;

// The session, its socket and its three peers are made once (a peer's decoder is the costliest
// part) and put back into their first state before each input. Only the decoders keep their
// state from one input to the next; what they hold changes samples, never which code runs.
struct Fixture {
  std::shared_ptr<SessionShared> shared;
  std::vector<std::shared_ptr<PeerInfo>> peers;
};
Fixture* fixture = nullptr;

void make_fixture() {
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  check(socket.ok(), "fixture session socket");
  SessionConfig config;
  config.room = "jam";
  fixture = new Fixture;
  fixture->shared = std::make_shared<SessionShared>(std::move(config), std::move(*socket));
  for (const std::uint32_t id : {7u, 9u, 11u}) {
    auto peer = make_peer(id, "peer", id == 11 ? "browser" : "udp", fixture->shared->config.jitter_target_frames);
    check(peer.ok(), "fixture peer");
    fixture->peers.push_back(*peer);
  }
}

SessionShared& reset_fixture(JitterClock::time_point now) {
  SessionShared& shared = *fixture->shared;
  shared.my_id = my_id;
  shared.relay_addr.set(sinks[relay].address);
  shared.public_addr.set(std::nullopt);
  shared.log.set(LogRing{});
  shared.peers.with([&](PeerTable& table) {
    for (const auto& peer : fixture->peers) table[peer->id] = peer;
  });
  for (const auto& peer : fixture->peers) {
    peer->candidate.set(peer->id == 7 ? std::optional(sinks[candidate_of_7].address) : std::nullopt);
    peer->direct.set(peer->id == 9 ? std::optional(sinks[direct_of_9].address) : std::nullopt);
    peer->last_direct_rx_us = 0;
    peer->rtt_us = 0;
    peer->jitter.set(JitterBuffer(shared.config.jitter_target_frames, now));
    peer->playout.with([](PeerPlayout& playout) {
      while (playout.queue().size() > 0) (void)playout.queue().pop_front();
    });
  }
  return shared;
}

// An answer carries this session's id: a ProbeAck or a Pong straight back, or a Pong inside a
// RelayForward when the question came through the relay.
void check_answer(Bytes answer, SourceKind source) {
  const auto packet = decode_packet(answer);
  check(packet.has_value(), "answers decode");
  if (const auto* forward = std::get_if<RelayForward>(&*packet)) {
    check(source == relay, "only relayed questions are answered through the relay");
    const auto inner = decode_packet(forward->inner);
    check(inner && std::holds_alternative<Pong>(*inner) && std::get<Pong>(*inner).sender_id == my_id,
          "the relayed answer is our Pong");
    return;
  }
  const auto* ack = std::get_if<ProbeAck>(&*packet);
  const auto* pong = std::get_if<Pong>(&*packet);
  check((ack && ack->sender_id == my_id) || (pong && pong->sender_id == my_id), "a direct answer is ours");
}

void check_paths(SessionShared& shared, const std::vector<std::optional<SocketAddress>>& before, SourceKind source) {
  const auto peers = peer_snapshot(shared);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto now = peers[i]->direct.get();
    if (now == before[i]) continue;
    // Only a packet straight from the peer's own candidate or direct address moves its path.
    check(source != relay && source != stranger, "relayed and stranger packets never set a direct path");
    check(now == sinks[source].address &&
              (peers[i]->candidate.get() == now || before[i] == now),
          "a direct path is set to the address the peer's packet came from");
  }
}

// Pulls 2.5 ms apart until nothing is held: every frame held, and every gap, is decoded once.
void play_out(SessionShared& shared, JitterClock::time_point now) {
  for (const auto& peer : peer_snapshot(shared)) {
    peer->playout.with([&](PeerPlayout& playout) {
      for (int pulls = 0; pulls <= static_cast<int>(JitterBuffer::max_target_frames) + 8; ++pulls) {
        now += std::chrono::microseconds(2500);
        const JitterPull pull = peer->jitter.with([&](JitterBuffer& jitter) { return jitter.pull(now); });
        decode_into(playout, pull);
        check(playout.queue().size() == 240, "one pull decodes to exactly one frame");
        while (playout.queue().size() > 0) (void)playout.queue().pop_front();
        if (peer->jitter.with([](const JitterBuffer& jitter) { return jitter.held(); }) == 0) break;
      }
    });
  }
}

}  // namespace
}  // namespace ondara

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace ondara;
  fuzz::silence_standard_output();
  for (Sink& sink : sinks) sink = Sink::open();
  make_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondara;
  const JitterClock::time_point now = JitterClock::now();
  SessionShared& shared = reset_fixture(now);
  fuzz::RecordReader reader(data, size);
  fuzz::Record record;
  while (reader.next(record)) {
    const auto source = static_cast<SourceKind>(record.selector % source_count);
    std::vector<std::optional<SocketAddress>> before;
    for (const auto& peer : peer_snapshot(shared)) before.push_back(peer->direct.get());

    handle_datagram(shared, record.bytes, sinks[source].address);

    check_paths(shared, before, source);
    for (int kind = 0; kind < source_count; ++kind) {
      for (const auto& answer : sinks[kind].drain()) {
        check(kind == source, "answers go to the datagram's source only");
        check_answer(answer, source);
      }
    }
    shared.log.with([](const LogRing& log) {
      for (const std::string& line : log.lines()) check(line.find('\n') == std::string::npos, "log line breaks");
    });
  }
  play_out(shared, now);
  return 0;
}

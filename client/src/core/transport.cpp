/*
 * Runs the peer datagram path of a session kept in SessionShared. The receive loop hands each
 * datagram to handle_datagram, which tells relayed from direct traffic by source address, decodes
 * it and lets DatagramHandler act on the packet type: attributing it to a peer, marking direct
 * paths, filling jitter buffers and storing round-trip times. The punch loop probes candidates,
 * pings and drops silent direct paths. send_to_peer prefers a peer's direct address over the
 * relay. Peer state sits in PeerInfo fields guarded by their own locks or atomics, shared by these
 * threads.
 */
#include "core/transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>

#include "core/clock.h"
#include "core/net_sim.h"
#include "core/session_shared.h"

namespace ondara {

namespace {

void send_packet(SessionShared& shared, const Packet& packet, const SocketAddress& target) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(32);
  encode_packet(packet, buffer);
  (void)shared.socket.send_to(buffer, target);
}

// The peer that sent a packet, or null. A packet that did not come through the relay must also
// come from the peer's announced candidate or its current direct address.
std::shared_ptr<PeerInfo> attribute(SessionShared& shared, std::uint32_t sender_id, const SocketAddress& source,
                                    bool relayed) {
  // A relayed packet is accepted on its sender id alone. A direct one must also come from an
  // address already known for that peer, so a datagram from any other address cannot act for that
  // id.
  auto peer = find_peer(shared, sender_id);
  if (!peer || relayed) return peer;
  if (peer->candidate.get() == source || peer->direct.get() == source) return peer;
  return nullptr;
}

// Built anew for each datagram and applied by std::visit; its references live only for that call.
struct DatagramHandler {
  SessionShared& shared;
  const SocketAddress& source;
  bool relayed;

  std::uint32_t my_id() const { return shared.my_id.load(std::memory_order_relaxed); }

  void operator()(const PublicAddr& p) const {
    // Only a relayed PublicAddr is used; a direct one is ignored, and so is an octet count other
    // than 4 or 16.
    if (!relayed) return;
    const auto address = SocketAddress::from_octets(p.address, p.port);
    if (!address) return;
    shared.public_addr.set(address->ip_text() + ":" + std::to_string(address->port));
  }
  void operator()(const Probe& p) const {
    auto peer = attribute(shared, p.sender_id, source, relayed);
    if (!peer) return;
    if (!relayed) mark_direct(shared, *peer, source);
    // The acknowledgement goes back to the source, which for a relayed probe is the relay's
    // address.
    send_packet(shared, ProbeAck{my_id()}, source);
  }
  void operator()(const ProbeAck& p) const {
    auto peer = attribute(shared, p.sender_id, source, relayed);
    if (peer && !relayed) mark_direct(shared, *peer, source);
  }
  void operator()(const Audio& p) const {
    auto peer = attribute(shared, p.sender_id, source, relayed);
    if (!peer) return;
    if (!relayed) mark_direct(shared, *peer, source);
    // The jitter buffer stores the codec byte followed by the payload, keyed by the packet's
    // sequence number.
    std::vector<std::uint8_t> frame;
    frame.reserve(1 + p.payload.size());
    frame.push_back(p.codec);
    frame.insert(frame.end(), p.payload.begin(), p.payload.end());
    peer->jitter.with([&](JitterBuffer& jitter) { jitter.insert(p.sequence, std::move(frame)); });
  }
  void operator()(const Ping& p) const {
    // The pong carries the ping's own timestamp back, so the pinging side measures its round trip
    // on its own clock alone.
    const Pong pong{my_id(), p.sent_us, clock_us()};
    if (relayed) {
      // The relay delivers the answer by id, so a relayed ping needs no attribution here.
      std::vector<std::uint8_t> inner;
      encode_packet(pong, inner);
      send_packet(shared, RelayForward{p.sender_id, inner}, source);
      return;
    }
    if (attribute(shared, p.sender_id, source, relayed)) send_packet(shared, pong, source);
  }
  void operator()(const Pong& p) const {
    auto peer = attribute(shared, p.sender_id, source, relayed);
    if (!peer) return;
    if (!relayed) mark_direct(shared, *peer, source);
    const std::uint64_t now = clock_us();
    // Example: echoed 1,000,000 µs and now 1,012,300 µs store 12,300, shown by stats_line as
    // rtt=12.3ms. A timestamp ahead of now stores 0 instead of wrapping.
    peer->rtt_us.store(now > p.echoed_us ? now - p.echoed_us : 0, std::memory_order_relaxed);
  }
  // A client never accepts what only the relay should receive.
  void operator()(const RelayRegister&) const {}
  void operator()(const RelayForward&) const {}
};

}  // namespace

void mark_direct(SessionShared& shared, PeerInfo& peer, const SocketAddress& source) {
  peer.last_direct_rx_us.store(clock_us(), std::memory_order_relaxed);
  // Compare and assignment share one lock, so only the call that changes the address logs; repeats
  // of the same address only refresh the timestamp.
  const bool changed = peer.direct.with([&](std::optional<SocketAddress>& direct) {
    if (direct == source) return false;
    direct = source;
    return true;
  });
  if (changed) {
    log_line(shared, "peer " + std::to_string(peer.id) + ": direct P2P path established (" + source.to_string() + ")");
  }
}

void handle_datagram(SessionShared& shared, Bytes datagram, const SocketAddress& source) {
  // A datagram counts as relayed only when its source equals the current relay address exactly,
  // port included.
  const bool relayed = shared.relay_addr.with([&](const std::optional<SocketAddress>& relay) { return relay == source; });
  const auto packet = decode_packet(datagram);
  if (!packet) return;
  std::visit(DatagramHandler{shared, source, relayed}, *packet);
}

namespace {

// The receive loop behind a simulated poor network. Held datagrams are handed back by this same
// thread, so the socket keeps a single reader: while anything is held, the wait for the next
// datagram ends when the first held one is due.
void run_udp_recv_simulated(SessionShared& shared, const NetSimSettings& settings) {
  constexpr std::uint64_t idle_wait_us = 200'000;
  std::array<std::uint8_t, max_datagram_bytes> buffer{};
  SocketAddress source;
  NetSim sim(settings, clock_us());
  while (shared.running.load(std::memory_order_relaxed)) {
    std::uint64_t now = clock_us();
    while (auto due = sim.take_due(now)) handle_datagram(shared, due->bytes, due->source);
    if (const auto next = sim.next_due_us()) {
      // Example: with the next held datagram due 3,500 µs from now the wait is 3,500 µs; one due a
      // second away caps the wait at 200,000 µs; an overdue one waits 0. If nothing becomes
      // readable, the loop returns to deliver due datagrams. With nothing held, receive_from
      // blocks up to the socket's own time-out.
      const std::uint64_t wait_us = *next > now ? std::min(*next - now, idle_wait_us) : 0;
      if (!shared.socket.wait_readable(wait_us)) continue;
    }
    const auto length = shared.socket.receive_from(buffer, source);
    if (!length) continue;
    const Bytes datagram(buffer.data(), *length);
    // offer decides whether the datagram is handled now; when it returns false, handle_datagram is
    // not called for it here.
    if (sim.offer(datagram, source, clock_us())) handle_datagram(shared, datagram, source);
  }
}

}  // namespace

void run_udp_recv(std::shared_ptr<SessionShared> shared) {
  // The setting is read once when the thread starts, so a running loop keeps the mode it began
  // with.
  if (shared->config.net_sim) {
    run_udp_recv_simulated(*shared, *shared->config.net_sim);
    return;
  }
  std::array<std::uint8_t, max_datagram_bytes> buffer{};
  SocketAddress source;
  while (shared->running.load(std::memory_order_relaxed)) {
    // The socket's 200 ms receive time-out bounds each wait; errors just loop.
    const auto length = shared->socket.receive_from(buffer, source);
    if (length) handle_datagram(*shared, Bytes(buffer.data(), *length), source);
  }
}

void send_to_peer(SessionShared& shared, PeerInfo& peer, Bytes packet) {
  // The direct address is taken out of its lock before sending, so no lock is held during the
  // direct send.
  if (const auto direct = peer.direct.get()) {
    (void)shared.socket.send_to(packet, *direct);
    return;
  }
  // The relay send runs inside the relay lock, so the address cannot change mid-send; a peer with
  // neither path gets nothing.
  shared.relay_addr.with([&](const std::optional<SocketAddress>& relay) {
    if (!relay) return;
    std::vector<std::uint8_t> forward;
    forward.reserve(relay_forward_header_bytes + packet.size());
    encode_packet(RelayForward{peer.id, packet}, forward);
    (void)shared.socket.send_to(forward, *relay);
  });
}

void send_relay_register(SessionShared& shared) {
  const std::uint64_t token = shared.relay_token.load(std::memory_order_relaxed);
  if (token == 0) return;
  shared.relay_addr.with([&](const std::optional<SocketAddress>& relay) {
    if (relay) send_packet(shared, RelayRegister{token}, *relay);
  });
}

void punch_tick(SessionShared& shared, std::uint64_t tick, std::uint64_t now_us) {
  const std::uint32_t my_id = shared.my_id.load(std::memory_order_relaxed);
  // Until the own id is known, no probe or ping could carry a sender id, so the tick does nothing.
  if (my_id == 0) return;
  // run_punch starts counting at 1, so with 100 ms ticks the relay registration goes out every 2 s
  // from 2 s in, and pings every 1 s.
  if (tick % relay_keepalive_every_ticks == 0) send_relay_register(shared);
  const bool ping_now = tick % ping_every_ticks == 0;

  std::vector<std::uint8_t> ping;
  encode_packet(Ping{my_id, now_us}, ping);
  for (const auto& peer : peer_snapshot(shared)) {
    const auto direct = peer->direct.get();
    // Without a direct path, the candidate gets a probe every tick, ten a second. Pings go through
    // send_to_peer, which uses the relay unless a direct address appeared meanwhile.
    if (!direct) {
      peer->candidate.with([&](const std::optional<SocketAddress>& candidate) {
        if (candidate) send_packet(shared, Probe{my_id}, *candidate);
      });
      if (ping_now) send_to_peer(shared, *peer, ping);
      continue;
    }
    if (ping_now) (void)shared.socket.send_to(ping, *direct);
    const std::uint64_t last = peer->last_direct_rx_us.load(std::memory_order_relaxed);
    // Example: last receipt at 5,000,000 µs and now 8,100,000 µs is 3,100,000 µs of silence, past
    // the 3 s limit. So direct is cleared and the next tick probes the candidate again.
    const std::uint64_t silent_us = now_us > last ? now_us - last : 0;
    if (silent_us > direct_silence_limit_us) {
      peer->direct.set(std::nullopt);
      log_line(shared, "peer " + std::to_string(peer->id) + ": direct path lost, falling back to relay");
    }
  }
}

void run_punch(std::shared_ptr<SessionShared> shared) {
  std::uint64_t tick = 0;
  while (shared->running.load(std::memory_order_relaxed)) {
    // Sleeping before each tick puts the first pass about 100 ms after start; time spent in the
    // tick adds to the period.
    std::this_thread::sleep_for(std::chrono::milliseconds(punch_tick_ms));
    ++tick;
    punch_tick(*shared, tick, clock_us());
  }
}

std::string stats_line(const std::vector<std::shared_ptr<PeerInfo>>& peers) {
  std::string line;
  for (const auto& peer : peers) {
    peer->jitter.with([&](const JitterBuffer& jitter) {
      const std::string name = peer->name.get();
      const bool direct = peer->direct.get().has_value();
      char entry[96];
      std::snprintf(entry, sizeof entry, " rtt=%.1fms buf=%llu tgt=%.1fms plc=%llu ur=%llu] ",
                    static_cast<double>(peer->rtt_us.load(std::memory_order_relaxed)) / 1000.0,
                    static_cast<unsigned long long>(jitter.held()), static_cast<double>(jitter.target()) * 2.5,
                    static_cast<unsigned long long>(jitter.concealed()),
                    static_cast<unsigned long long>(jitter.underruns()));
      line += "[" + name + "#" + std::to_string(peer->id) + (direct ? " p2p" : " relay") + entry;
    });
  }
  return line;
}

void run_stats(std::shared_ptr<SessionShared> shared) {
  while (shared->running.load(std::memory_order_relaxed)) {
    // Sleeping first means the first line comes after 2 s, and a cleared running flag is noticed
    // only when the current sleep ends.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto peers = peer_snapshot(*shared);
    if (peers.empty()) continue;
    const std::string line = stats_line(peers) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace ondara

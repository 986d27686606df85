// The peer transport's threads and send path: the "udp-recv" thread that reads every datagram,
// `send_to_peer` and the relay registration, the "punch" thread that opens and watches direct
// paths, and the optional "stats" thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/packet.h"
#include "core/udp_socket.h"

namespace ondara {

struct SessionShared;
struct PeerInfo;

// --- receiving -----------------------------------------------------------------------------

// Handles one received datagram from `source`: relay test, parsing, attribution to a peer,
// answers, jitter insert, round-trip time and direct-path marking. Malformed, unknown and
// unattributable datagrams are dropped silently. "udp-recv" thread (and tests).
void handle_datagram(SessionShared& shared, Bytes datagram, const SocketAddress& source);

// Records that a packet from `peer` arrived straight from `source`: refreshes
// last_direct_rx_us and, when the address is new, sets `direct` and logs
// "peer {id}: direct P2P path established ({source})". "udp-recv" thread.
void mark_direct(SessionShared& shared, PeerInfo& peer, const SocketAddress& source);

// Body of "udp-recv": the only reader of the socket; ends within one receive time-out (200 ms)
// after `running` is cleared. With the configuration's net_sim settings every datagram passes
// through a NetSim first, and this thread also hands the held ones to handle_datagram.
void run_udp_recv(std::shared_ptr<SessionShared> shared);

// --- sending -------------------------------------------------------------------------------

// Sends one complete packet to a peer: to its direct address when one is known, otherwise
// wrapped in a RelayForward to the relay; nothing without either. Failures are ignored.
// Any worker thread; on the audio path (one lock and one send for a direct peer).
void send_to_peer(SessionShared& shared, PeerInfo& peer, Bytes packet);

// Sends the 9-byte RelayRegister with the session's token to the relay; nothing while the token
// is 0 or the relay address unknown. Any worker thread.
void send_relay_register(SessionShared& shared);

inline constexpr std::uint64_t punch_tick_ms = 100;
inline constexpr std::uint64_t ping_every_ticks = 10;
inline constexpr std::uint64_t relay_keepalive_every_ticks = 20;
inline constexpr std::uint64_t direct_silence_limit_us = 3'000'000;

// One pass of the punch thread at tick number `tick` (counted from the thread's start) and
// transport time `now_us`: relay keep-alive, probes, pings and the direct-path silence test.
// Does nothing while my_id is 0. "punch" thread (and tests).
void punch_tick(SessionShared& shared, std::uint64_t tick, std::uint64_t now_us);

// Body of "punch": one tick every 100 ms until `running` is cleared.
void run_punch(std::shared_ptr<SessionShared> shared);

// --- statistics ----------------------------------------------------------------------------

// One statistics line for the peers: "[name#id p2p|relay rtt=12.3ms buf=4 tgt=10.0ms plc=0 ur=1] "
// per peer, each entry ending in "] ". Takes each peer's jitter lock, and inside it the name
// and direct locks in turn. Any thread.
std::string stats_line(const std::vector<std::shared_ptr<PeerInfo>>& peers);

// Body of "stats": every 2 s, prints stats_line to standard output (not into the log) unless
// there are no peers.
void run_stats(std::shared_ptr<SessionShared> shared);

}  // namespace ondara

// A poor network, simulated in user space on the datagrams a session receives: each one is
// dropped with a probability or held back for a fixed delay plus a random jitter, so held
// datagrams may come out in another order than they went in. The receive thread offers every
// datagram before handling it and takes back the held ones when they are due; nothing else
// reads the socket. Time is passed in (transport microseconds), so tests need no sleeping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/udp_socket.h"

namespace ondara {

// How to spoil the received datagrams. A session without these settings runs the plain receive
// loop and pays nothing for the simulation.
struct NetSimSettings {
  double loss = 0.0;                  // probability of dropping a datagram, 0..1
  std::uint32_t delay_ms = 0;         // fixed hold of every kept datagram
  std::uint32_t jitter_ms = 0;        // plus a uniformly random 0..jitter_ms (microsecond steps)
  std::uint64_t seed = 1;             // the same seed gives the same drops and holds
  std::optional<double> duration_s = std::nullopt;  // simulate only this long from the start; absent: always
};

// One datagram the simulation hands back to be handled.
struct HeldDatagram {
  std::vector<std::uint8_t> bytes;
  SocketAddress source;
};

// The simulation's state. Owned and used by one thread (the receive thread, or a test).
class NetSim {
 public:
  // `start_us`: when the simulated period begins (transport clock).
  NetSim(const NetSimSettings& settings, std::uint64_t start_us);

  // Offers one datagram received at `now_us`. Returns true when the caller should handle it at
  // once (the simulated period is over); false when the simulation dropped it or took a copy
  // to hand back later through take_due.
  bool offer(std::span<const std::uint8_t> datagram, const SocketAddress& source, std::uint64_t now_us);

  // The held datagram that is due first, if it is due at `now_us`, removed from the hold.
  // Datagrams due at the same instant come out in the order they were offered.
  std::optional<HeldDatagram> take_due(std::uint64_t now_us);

  // When the next held datagram is due, or nothing while none is held.
  std::optional<std::uint64_t> next_due_us() const;

  // Whether datagrams received at `now_us` are still spoiled.
  bool active(std::uint64_t now_us) const;

  std::size_t held() const { return held_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  NetSimSettings settings_;
  std::uint64_t start_us_;
  std::mt19937_64 random_;
  // Keyed by due time; a multimap keeps equal keys in insertion order.
  std::multimap<std::uint64_t, HeldDatagram> held_;
  std::uint64_t dropped_ = 0;
};

}  // namespace ondara

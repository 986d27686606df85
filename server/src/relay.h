// The UDP relay: answers RelayRegister with the sender's public endpoint (PublicAddr) and passes
// RelayForward's inner packet on to its target as the registry decides: to a desktop member
// from the relay's own socket, to a browser member through the hand-over given to start. Every
// other datagram is dropped without an answer.
//
// Runs on the server's one io_context thread; every operation must be called from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "core/packet.h"
#include "rooms.h"

namespace ondara {

// Converts the relay's view of a sender into the registry's; an IPv4-mapped IPv6 address
// becomes the plain IPv4 one, since that is what the client's socket talks.
Endpoint to_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
boost::asio::ip::udp::endpoint to_udp_endpoint(const Endpoint& endpoint);

// What the relay has done since it started, for the server's statistics line.
struct RelayCounters {
  std::uint64_t forwarded = 0;     // inner packets sent on to desktop members
  std::uint64_t to_browser = 0;    // inner packets handed to browser members' connections
  std::uint64_t dropped = 0;       // datagrams neither answered nor forwarded
  std::uint64_t send_failed = 0;   // datagrams the system would not take (full send buffer)
  std::uint64_t expired = 0;       // bindings ended because their member's UDP went silent
};

class Relay {
 public:
  // Signaling messages that a registration caused (endpoint announcements).
  using Deliver = std::function<void(const std::vector<Outgoing>&)>;
  // Carries an inner packet to a browser member's connection.
  using ToBrowser = std::function<void(PeerId member, Bytes inner)>;

  explicit Relay(boost::asio::io_context& io);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens and binds the socket; port 0 picks a free port. The error names the endpoint.
  MaybeError bind(const boost::asio::ip::udp::endpoint& where);

  // The bound port, after a successful bind.
  std::uint16_t port() const;

  // Starts receiving. The registry and both functions must outlive the io_context's run.
  void start(Registry& registry, Deliver deliver, ToBrowser to_browser);

  // From now on ends, once per `period`, the bindings that no RelayRegister renewed during the
  // whole previous period (Registry::expire_bindings). Call after start.
  void expire_bindings_every(std::chrono::milliseconds period);

  const RelayCounters& counters() const { return counters_; }

  // Sends one datagram from the relay's socket to a member's bound endpoint, so that it arrives
  // exactly as a relayed packet does. A full send buffer drops it.
  void send_to(Bytes datagram, const Endpoint& to);

  // Acts on one datagram that arrived from `source`: the receive loop's step, callable on its own
  // once started. Forwards wait in the send batch while the loop drains the socket and go out
  // before this returns otherwise.
  void handle_datagram(Bytes datagram, const boost::asio::ip::udp::endpoint& source);

 private:
  // Receiving and forwarding in batches (defined in the .cpp).
  struct Batches;

  void receive_next();
  void drain();
  void queue_forward(Bytes inner, const Endpoint& to);
  void flush_forwards();
  void send(Bytes datagram, boost::asio::ip::udp::endpoint to);
  boost::asio::ip::udp::endpoint on_socket_family(boost::asio::ip::udp::endpoint to) const;
  void schedule_expiry();

  boost::asio::ip::udp::socket socket_;
  std::unique_ptr<Batches> batches_;
  bool draining_ = false;
  std::vector<std::uint8_t> send_buffer_;
  bool ipv6_ = false;
  Registry* registry_ = nullptr;
  Deliver deliver_;
  ToBrowser to_browser_;
  boost::asio::steady_timer expiry_timer_;
  std::chrono::milliseconds expiry_period_{0};
  RelayCounters counters_;
};

}  // namespace ondara

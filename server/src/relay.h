// The UDP relay: answers RelayRegister with the sender's public endpoint (PublicAddr) and passes
// RelayForward's inner packet on to its target as the registry decides: to a desktop member
// from the relay's own socket, to a browser member through the hand-over given to start. Every
// other datagram is dropped without an answer.
//
// Runs on the server's one io_context thread; every operation must be called from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.h"
#include "core/packet.h"
#include "rooms.h"

namespace ondara {

// Converts the relay's view of a sender into the registry's; an IPv4-mapped IPv6 address
// becomes the plain IPv4 one, since that is what the client's socket talks.
Endpoint to_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
boost::asio::ip::udp::endpoint to_udp_endpoint(const Endpoint& endpoint);

class Relay {
 public:
  // Signaling messages that a registration caused (endpoint announcements).
  using Deliver = std::function<void(const std::vector<Outgoing>&)>;
  // Carries an inner packet to a browser member's connection.
  using ToBrowser = std::function<void(PeerId member, Bytes inner)>;

  explicit Relay(boost::asio::io_context& io);

  // Opens and binds the socket; port 0 picks a free port. The error names the endpoint.
  MaybeError bind(const boost::asio::ip::udp::endpoint& where);

  // The bound port, after a successful bind.
  std::uint16_t port() const;

  // Starts receiving. The registry and both functions must outlive the io_context's run.
  void start(Registry& registry, Deliver deliver, ToBrowser to_browser);

  // Sends one datagram from the relay's socket to a member's bound endpoint, so that it arrives
  // exactly as a relayed packet does. A full send buffer drops it.
  void send_to(Bytes datagram, const Endpoint& to);

 private:
  void receive_next();
  void handle_datagram(Bytes datagram);
  void send(Bytes datagram, boost::asio::ip::udp::endpoint to);

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint source_;
  // One byte more than the longest accepted datagram, so that a longer one is seen as such.
  std::array<std::uint8_t, max_datagram_bytes + 1> receive_buffer_{};
  std::vector<std::uint8_t> send_buffer_;
  bool ipv6_ = false;
  Registry* registry_ = nullptr;
  Deliver deliver_;
  ToBrowser to_browser_;
};

}  // namespace ondara

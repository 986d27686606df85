// The server's TCP side: GET /ws upgrades to the signaling WebSocket, where each connection may
// join one room; any other GET is answered with a file from the web root (404 without one).
// Joins, leaves and refusals are printed as one line each on the standard output.
//
// Browser members also exchange their audio, pings and pongs on that WebSocket as binary
// messages: each one they send is a RelayForward packet, which goes on as the registry decides
// (to a desktop member through the relay's socket, to a browser member on its connection);
// each one they receive is one bare inner packet.
//
// Runs on the server's one io_context thread; every operation must be called from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "rooms.h"

namespace ondara {

// What the signaling side holds and has done, for the server's statistics line.
struct SignalingCounters {
  std::size_t connections = 0;       // joined members' open WebSocket connections
  std::uint64_t from_browser = 0;    // browser members' packets passed on
  std::uint64_t browser_dropped = 0;  // packets for browser members dropped: their queue was full
};

class SignalingServer {
 public:
  // Sends a browser member's inner packet to a desktop member's bound endpoint.
  using ToDesktop = std::function<void(Bytes inner, const Endpoint& to)>;

  // `canonical_web_root` comes from open_web_root; without one every file request gets 404.
  // The registry and `to_desktop` must outlive the io_context's run.
  SignalingServer(boost::asio::io_context& io, Registry& registry,
                  std::optional<std::filesystem::path> canonical_web_root, ToDesktop to_desktop);
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  // How long a connection may stay silent before it is dropped and its member leaves; a ping
  // goes out at half this time, which any live client answers. Set before listen. Without it,
  // the default of 20 s applies. This bounds how long the others wait for "peer-left" when a
  // member's machine freezes or vanishes without closing its connection.
  void set_idle_timeout(std::chrono::milliseconds timeout);

  // Binds and listens (port 0 picks a free port), then starts accepting. The error names the
  // endpoint.
  MaybeError listen(const boost::asio::ip::tcp::endpoint& where);

  // The bound endpoint, after a successful listen.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Queues each message on its member's connection, in order; a message for a member without
  // a connection is dropped.
  void deliver(const std::vector<Outgoing>& messages);

  // Queues `inner` as one binary message on the member's connection. Dropped when the member
  // has no connection, or when so much is queued there that the audio would come too late.
  void send_binary(PeerId member, Bytes inner);

  SignalingCounters counters() const;

  // Defined in the .cpp; named here only so that the connection classes there can reach it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondara

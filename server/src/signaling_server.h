// The server's TCP side: GET /ws upgrades to the signaling WebSocket, where each connection may
// join one room; any other GET is answered with a file from the web root (404 without one).
// Joins, leaves and refusals are printed as one line each on the standard output.
//
// Runs on the server's one io_context thread; every operation must be called from it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "rooms.h"

namespace ondara {

class SignalingServer {
 public:
  // `canonical_web_root` comes from open_web_root; without one every file request gets 404.
  // The registry must outlive the io_context's run.
  SignalingServer(boost::asio::io_context& io, Registry& registry,
                  std::optional<std::filesystem::path> canonical_web_root);
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  // Binds and listens (port 0 picks a free port), then starts accepting. The error names the
  // endpoint.
  MaybeError listen(const boost::asio::ip::tcp::endpoint& where);

  // The bound endpoint, after a successful listen.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Queues each message on its member's connection, in order; a message for a member without
  // a connection is dropped.
  void deliver(const std::vector<Outgoing>& messages);

  // Defined in the .cpp; named here only so that the connection classes there can reach it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondara

// What one text frame from the signaling server does to the session's shared state: my_id,
// relay_token, joined, relay_addr, peers and the log. Apart from the WebSocket loop so that the
// handling of whatever the server sends can be driven frame by frame, without a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/udp_socket.h"

namespace ondara {

struct SessionShared;

// The first IPv4 address of `host` and `port`, none when there is no IPv4 answer. The session's
// socket is IPv4 only, so an IPv6 address could never be reached from it. May block.
Result<std::optional<SocketAddress>> resolve_ipv4(const std::string& host, std::uint16_t port);

// What handling a frame needs from outside the shared state.
struct SignalingEffects {
  std::string relay_host;  // resolved with "joined"'s udpPort into relay_addr
  // Name resolution for the relay and for peer endpoints; resolve_ipv4 in the client.
  std::function<Result<std::optional<SocketAddress>>(const std::string& host, std::uint16_t port)> resolve;
  // The registrations with the relay after "joined" (three, 50 ms apart, in the client).
  std::function<void()> register_with_relay;
};

// Applies one text frame: "joined", "peer-joined", "peer-left" and "peer-endpoint" change the
// state and log as the signaling conversation says; anything else is ignored without a line.
// The error (a relay that cannot be resolved, a peer whose decoder cannot be created) ends
// signaling. Signaling thread only.
MaybeError handle_server_text(SessionShared& shared, const SignalingEffects& effects, std::string_view text);

}  // namespace ondara

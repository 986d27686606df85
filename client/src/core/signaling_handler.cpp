/*
 * Turns one text frame from the signaling server into changes of the shared state: the parsed
 * message is visited by MessageHandler, one operator per kind, with name resolution and relay
 * registration coming through SignalingEffects. Peer records live in a table keyed by id, and any
 * record replaced or removed is released after the table's lock.
 */
#include "core/signaling_handler.h"

#include <memory>
#include <utility>
#include <variant>

#include "core/peer.h"
#include "core/session_shared.h"
#include "core/signaling_protocol.h"

namespace ondara {
namespace {

// One word for the "udp" transport, another for every other value, an empty one included.
std::string kind_word(const std::string& transport) { return transport == "udp" ? "アプリ" : "ブラウザ"; }

MaybeError add_peer(SessionShared& shared, const PeerDescriptor& descriptor) {
  auto peer = make_peer(descriptor.id, descriptor.name, descriptor.transport, shared.config.jitter_target_frames);
  if (!peer) return peer.error();
  // The replaced record is let go after the lock, so its decoder is not torn down under it.
  std::shared_ptr<PeerInfo> replaced = shared.peers.with([&](PeerTable& table) {
    // operator[] makes an empty slot for a new id, so exchange returns null; a repeated id
    // replaces the record instead of adding one.
    std::shared_ptr<PeerInfo>& slot = table[descriptor.id];
    return std::exchange(slot, *peer);
  });
  replaced.reset();
  log_line(shared, "peer joined: " + descriptor.name + "#" + std::to_string(descriptor.id) + " (" +
                       kind_word(descriptor.transport) + ")");
  return std::nullopt;
}

struct MessageHandler {
  SessionShared& shared;
  const SignalingEffects& effects;

  // The relay address is set and the listed peers added before the registrations go out; the
  // logged count is the whole table, peers left from earlier included.
  MaybeError operator()(const Joined& joined) const {
    shared.my_id.store(joined.id, std::memory_order_relaxed);
    shared.relay_token.store(joined.token, std::memory_order_relaxed);
    shared.joined.store(true, std::memory_order_relaxed);
    auto relay = effects.resolve(effects.relay_host, joined.udp_port);
    if (!relay) return relay.error();
    // The outer error is a failed lookup, an empty answer means no IPv4 address; either ends
    // signaling.
    if (!*relay) return make_error("cannot resolve server UDP addr");
    shared.relay_addr.set(**relay);
    for (const PeerDescriptor& peer : joined.peers) {
      if (auto error = add_peer(shared, peer)) return error;
    }
    effects.register_with_relay();
    const std::size_t count = shared.peers.with([](const PeerTable& table) { return table.size(); });
    log_line(shared, "joined room " + shared.config.room + " as " + shared.config.name +
                         " (id=" + std::to_string(joined.id) + ", " + std::to_string(count) + " peers)");
    return std::nullopt;
  }

  MaybeError operator()(const PeerJoined& joined) const {
    if (!joined.peer) return std::nullopt;
    return add_peer(shared, *joined.peer);
  }

  // The record is taken out under the lock and its name read after it, so an unknown id logs
  // nothing.
  MaybeError operator()(const PeerLeft& left) const {
    auto removed = shared.peers.with([&](PeerTable& table) -> std::shared_ptr<PeerInfo> {
      const auto found = table.find(left.id);
      if (found == table.end()) return nullptr;
      auto peer = std::move(found->second);
      table.erase(found);
      return peer;
    });
    if (removed) log_line(shared, "peer left: " + removed->name.get() + "#" + std::to_string(left.id));
    return std::nullopt;
  }

  // An empty address or an unusable lookup is dropped without a line; the lookup runs outside the
  // table's lock, and an endpoint for an id not in the table is lost.
  MaybeError operator()(const PeerEndpoint& endpoint) const {
    if (endpoint.addr.empty()) return std::nullopt;
    auto resolved = effects.resolve(endpoint.addr, endpoint.port);
    if (!resolved || !*resolved) return std::nullopt;
    shared.peers.with([&](PeerTable& table) {
      const auto found = table.find(endpoint.id);
      if (found != table.end()) found->second->candidate.set(**resolved);
    });
    return std::nullopt;
  }
};

}  // namespace

Result<std::optional<SocketAddress>> resolve_ipv4(const std::string& host, std::uint16_t port) {
  auto found = resolve(host, port);
  if (!found) return found.error();
  for (const SocketAddress& address : *found) {
    if (!address.ipv6) return std::optional<SocketAddress>(address);
  }
  return std::optional<SocketAddress>();
}

// Text that does not parse or has an unknown type returns no error, so signaling goes on.
MaybeError handle_server_text(SessionShared& shared, const SignalingEffects& effects, std::string_view text) {
  auto message = parse_server_message(text);
  if (!message) return std::nullopt;
  return std::visit(MessageHandler{shared, effects}, *message);
}

}  // namespace ondara

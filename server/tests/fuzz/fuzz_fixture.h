// The room the server fuzz targets start from: "jam" holds the desktop members alice and bob,
// both bound to relay endpoints, and the browser member web; "other" holds carol, unbound. The
// room takes one more member before it is full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/signaling_protocol.h"
#include "fuzz/fuzz_input.h"
#include "rooms.h"
#include "signaling_messages.h"

namespace ondara::fuzz {

struct ServerFixture {
  Registry registry;
  PeerId alice = 0, bob = 0, web = 0, carol = 0;
};

inline PeerId fixture_join(Registry& registry, std::string name, std::string room, std::string transport) {
  const JoinOutcome outcome = registry.join({std::move(name), std::move(room), std::move(transport)});
  check(outcome.id != 0, "fixture join");
  return outcome.id;
}

inline ServerFixture make_server_fixture(const Endpoint& alice_at, const Endpoint& bob_at) {
  // Small, predictable tokens: the seeds name them, and the fuzzer can find them.
  std::uint64_t next_token = 0x100;
  ServerFixture fixture{Registry({.max_room_size = 4, .relay_only = false, .udp_port = 7001},
                                 [next_token]() mutable { return next_token++; })};
  fixture.alice = fixture_join(fixture.registry, "alice", "jam", "udp");
  fixture.bob = fixture_join(fixture.registry, "bob", "jam", "udp");
  fixture.web = fixture_join(fixture.registry, "web", "jam", "browser");
  fixture.carol = fixture_join(fixture.registry, "carol", "other", "udp");
  check(fixture.registry.bind_endpoint(fixture.registry.find(fixture.alice)->token, alice_at).has_value() &&
            fixture.registry.bind_endpoint(fixture.registry.find(fixture.bob)->token, bob_at).has_value(),
        "fixture bindings");
  return fixture;
}

inline Endpoint loopback(std::uint16_t port) {
  Endpoint endpoint;
  endpoint.octets = {127, 0, 0, 1};
  endpoint.octet_count = 4;
  endpoint.port = port;
  return endpoint;
}

// Whatever the server sends on a signaling connection must be JSON that the client reads as one
// of its messages, and go to a member.
inline std::string check_outgoing(const Registry& registry, const Outgoing& outgoing) {
  check(registry.find(outgoing.to) != nullptr, "messages go to members");
  const std::string text = message_text(outgoing.message);
  check(!nlohmann::json::parse(text, nullptr, false).is_discarded(), "the server writes valid JSON");
  check(parse_server_message(text).has_value(), "the client reads what the server writes");
  return text;
}

// A log line is one line of printable text, whatever names and rooms the clients chose.
inline void check_log_line(const std::string& line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7f, "log lines hold no control characters");
  }
}

// An inner packet the server lets through speaks for its sender only.
inline void check_inner(Bytes inner, PeerId sender) {
  const auto packet = decode_packet(inner);
  check(packet.has_value(), "forwarded inner packets decode");
  PeerId id = 0;
  if (const auto* audio = std::get_if<Audio>(&*packet)) id = audio->sender_id;
  if (const auto* ping = std::get_if<Ping>(&*packet)) id = ping->sender_id;
  if (const auto* pong = std::get_if<Pong>(&*packet)) id = pong->sender_id;
  check(id != 0 && id == sender, "forwarded packets carry their sender's own id");
}

}  // namespace ondara::fuzz

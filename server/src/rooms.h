// The rooms of the signaling server and the relay's decisions: who is in which room, which peer
// id and relay token each member holds, at which UDP endpoint each member is bound, and whether
// a relayed packet may pass. No sockets here: every operation returns what is to be sent to
// whom, and the networking modules carry it out.
//
// Not thread-safe; the server calls it from its one io_context thread only.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/packet.h"

namespace ondara {

using PeerId = std::uint32_t;

// A UDP endpoint as the relay saw it: 4 address octets (IPv4) or 16 (IPv6) in network order.
struct Endpoint {
  std::array<std::uint8_t, 16> octets{};
  std::uint8_t octet_count = 0;
  std::uint16_t port = 0;

  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// The endpoint's address as text ("192.0.2.7", "2001:db8::1").
std::string address_text(const Endpoint& endpoint);

// One signaling message for one member's WebSocket connection.
struct Outgoing {
  PeerId to = 0;
  nlohmann::json message;
};

struct JoinRequest {
  std::string name;
  std::string room;
  std::string transport;
};

struct Member {
  PeerId id = 0;
  std::string name;
  std::string room;
  std::string transport;  // "udp" for the desktop client; anything else is a browser member
  std::uint64_t token = 0;
  std::optional<Endpoint> endpoint;  // where the relay reaches the member, once registered
};

// Whether the member exchanges its audio over its signaling WebSocket (binary messages) rather
// than over UDP: every transport other than "udp".
bool is_browser(const Member& member);

// A browser member's signaling connection, which carries each inner packet for it as one
// binary message.
struct BrowserConnection {
  PeerId id = 0;

  friend bool operator==(const BrowserConnection&, const BrowserConnection&) = default;
};

// Where a relayed inner packet goes: a desktop member's bound UDP endpoint, to be sent from the
// relay's own socket, or a browser member's connection.
using Destination = std::variant<Endpoint, BrowserConnection>;

// A packet a browser member sent, let through: the inner packet and where it goes.
struct BrowserForward {
  Destination to;
  Bytes inner;  // points into the message given to route_from_browser
};

// How much the registry holds, for the server's statistics line.
struct RegistryCounts {
  std::size_t rooms = 0;
  std::size_t members = 0;
  std::size_t bindings = 0;  // members bound to a UDP endpoint
};

struct RegistryConfig {
  std::size_t max_room_size = 16;
  bool relay_only = false;       // never announce endpoints: all audio goes through the relay
  std::uint16_t udp_port = 7001;  // the relay's bound port, told to every joining member
};

struct JoinOutcome {
  // Set when the join was refused; the text is the close reason ("room full").
  std::optional<std::string> refusal;
  PeerId id = 0;                   // the new member's id; 0 when refused
  std::vector<Outgoing> messages;  // "joined" to the new member first, then "peer-joined" to the others
  std::string log_line;            // "join room R: name#id" or "refused room R: room full"
};

struct LeaveOutcome {
  std::vector<Outgoing> messages;  // "peer-left" to every remaining member of the room
  std::string log_line;            // "leave room R: name#id"; empty when the id was unknown
};

struct BindOutcome {
  PeerId member = 0;               // whose token it was
  Endpoint public_endpoint;        // to be reported back in a PublicAddr
  std::vector<Outgoing> messages;  // "peer-endpoint" announcements, both ways
};

// Yields 64-bit values; the server's source is cryptographically random (random_token).
using TokenSource = std::function<std::uint64_t()>;

class Registry {
 public:
  Registry(RegistryConfig config, TokenSource next_token);

  // Adds a member to the request's room with a fresh peer id (never 0, never in use) and a
  // fresh relay token (never 0, never in use), or refuses when the room is full.
  JoinOutcome join(const JoinRequest& request);

  // Removes the member and its relay binding. An unknown id changes nothing.
  LeaveOutcome leave(PeerId id);

  // Binds the member holding `token` to `source`, the source of its RelayRegister. Nothing for
  // an unknown token (the relay then answers nothing). Holding a token is the authority: the
  // holder moves that member's binding. An endpoint belongs to one member at a time, so a
  // member previously bound there loses its binding. Announcements are made only when the
  // member's endpoint is new or changed, never with relay_only, and only between "udp" members.
  // A browser member's token binds nothing: its audio travels over its WebSocket only.
  std::optional<BindOutcome> bind_endpoint(std::uint64_t token, const Endpoint& source);

  // Drops every binding that no RelayRegister renewed since the previous call and returns how
  // many it dropped. Called once per binding period, this ends the bindings of members whose
  // UDP went silent for between one and two periods: the relay stops forwarding to an endpoint
  // that nobody may be listening at any more (and that the system may hand to someone else).
  // The member stays in its room; its next RelayRegister binds it afresh.
  std::size_t expire_bindings();

  // Where to deliver the inner packet of a RelayForward datagram from `source`, or nothing when
  // it must be dropped: the source must be bound to a member, and the forward must pass the
  // checks of `destination` below.
  std::optional<Destination> route_forward(const Endpoint& source, PeerId target, Bytes inner) const;

  // Where to deliver a binary WebSocket message from member `sender`, or nothing when it must be
  // dropped. The message is a whole RelayForward packet (type byte 0x30, target id, inner
  // packet) of at most max_datagram_bytes, the sender a browser member, and the forward must
  // pass the checks of `destination` below.
  std::optional<BrowserForward> route_from_browser(PeerId sender, Bytes message) const;

  // The member with this id, or null.
  const Member* find(PeerId id) const;

  std::uint16_t udp_port() const { return config_.udp_port; }

  RegistryCounts counts() const;

 private:
  PeerId next_free_id();
  std::uint64_t next_free_token();
  std::vector<Outgoing> announce_endpoints(const Member& member) const;
  // The target must be another member of the sender's room, bound to an endpoint unless it is a
  // browser member, and `inner` must decode to an Audio, Ping or Pong whose sender id is the
  // sender's own.
  std::optional<Destination> destination(const Member& sender, PeerId target, Bytes inner) const;

  RegistryConfig config_;
  TokenSource next_token_;
  PeerId last_id_ = 0;
  std::map<PeerId, Member> members_;
  std::map<std::string, std::vector<PeerId>> rooms_;  // member ids in the order they joined
  std::unordered_map<std::uint64_t, PeerId> by_token_;
  struct Binding {
    PeerId member = 0;
    bool renewed = true;  // a RelayRegister came since the last expire_bindings
  };
  std::map<Endpoint, Binding> by_endpoint_;
};

}  // namespace ondara

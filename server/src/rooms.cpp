/*
 * Keeps four indexes in step: members by id, each room's member ids in join order, tokens to ids,
 * and bound endpoints to their member plus a renewal flag. join fills the first three,
 * bind_endpoint sets both a member's endpoint and its by_endpoint_ entry, and leave and
 * expire_bindings clear them again, so a member's endpoint is set exactly when by_endpoint_ has an
 * entry for it. route_forward and route_from_browser differ only in how the sender is found; both
 * end in destination. No operation sends anything; each returns the messages and log line for its
 * caller.
 */
#include "rooms.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "signaling_messages.h"

namespace ondara {
namespace {

// Names and rooms are whatever clients sent; a newline in one must not forge a log line.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Only control bytes and DEL are replaced; bytes from 0x80 up are kept, so UTF-8 names stay
    // readable: "a\nb" becomes "a?b".
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string member_label(const Member& member) {
  return "room " + printable(member.room) + ": " + printable(member.name) + "#" + std::to_string(member.id);
}

// Undecodable packets and types other than Audio, Ping and Pong give nothing, which destination
// never accepts as a match.
std::optional<std::uint32_t> inner_sender_id(Bytes inner) {
  const auto packet = decode_packet(inner);
  if (!packet) return std::nullopt;
  if (const auto* audio = std::get_if<Audio>(&*packet)) return audio->sender_id;
  if (const auto* ping = std::get_if<Ping>(&*packet)) return ping->sender_id;
  if (const auto* pong = std::get_if<Pong>(&*packet)) return pong->sender_id;
  return std::nullopt;
}

}  // namespace

// An empty or unknown transport also counts as a browser member.
bool is_browser(const Member& member) { return member.transport != "udp"; }

std::string address_text(const Endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  // Any count other than 4, including 0, is read as 16 IPv6 octets.
  if (endpoint.octet_count == 4) {
    ip::address_v4::bytes_type bytes{};
    std::copy_n(endpoint.octets.begin(), 4, bytes.begin());
    return ip::address_v4(bytes).to_string();
  }
  ip::address_v6::bytes_type bytes{};
  std::copy_n(endpoint.octets.begin(), 16, bytes.begin());
  return ip::address_v6(bytes).to_string();
}

Registry::Registry(RegistryConfig config, TokenSource next_token)
    : config_(config), next_token_(std::move(next_token)) {}

PeerId Registry::next_free_id() {
  // A counter never repeats in practice; the loop only matters after 2^32 joins.
  do {
    // Wrapping from 2^32-1 gives 0, which the condition skips.
    ++last_id_;
  } while (last_id_ == 0 || members_.contains(last_id_));
  return last_id_;
}

std::uint64_t Registry::next_free_token() {
  // 0 tells the client "no token", and a token must name exactly one member.
  std::uint64_t token = 0;
  do {
    token = next_token_();
  } while (token == 0 || by_token_.contains(token));
  return token;
}

JoinOutcome Registry::join(const JoinRequest& request) {
  JoinOutcome outcome;
  // operator[] creates the room's entry, so a refusal must remove it when empty; with
  // max_room_size 0 every join is refused this way and no empty room is left behind.
  std::vector<PeerId>& room = rooms_[request.room];
  if (room.size() >= config_.max_room_size) {
    if (room.empty()) rooms_.erase(request.room);
    outcome.refusal = "room full";
    outcome.log_line = "refused room " + printable(request.room) + ": room full";
    return outcome;
  }
  Member member{next_free_id(), request.name, request.room, request.transport, next_free_token(), std::nullopt};
  std::vector<const Member*> others;
  // Collected before the new member is added, so "joined" lists only the earlier members and
  // nobody is told about itself.
  for (const PeerId other : room) others.push_back(&members_.at(other));
  outcome.messages.push_back({member.id, joined_message(member, others, config_.udp_port)});
  for (const Member* other : others) outcome.messages.push_back({other->id, peer_joined_message(member)});

  outcome.id = member.id;
  outcome.log_line = "join " + member_label(member);
  room.push_back(member.id);
  by_token_.emplace(member.token, member.id);
  // Moved last, because the messages and the log line above still read from it.
  members_.emplace(member.id, std::move(member));
  return outcome;
}

LeaveOutcome Registry::leave(PeerId id) {
  LeaveOutcome outcome;
  const auto found = members_.find(id);
  if (found == members_.end()) return outcome;
  const Member& member = found->second;
  outcome.log_line = "leave " + member_label(member);

  std::vector<PeerId>& room = rooms_.at(member.room);
  std::erase(room, id);
  for (const PeerId other : room) outcome.messages.push_back({other, peer_left_message(id)});
  // Empty rooms are removed so that counts().rooms holds only occupied ones.
  if (room.empty()) rooms_.erase(member.room);
  by_token_.erase(member.token);
  if (member.endpoint) by_endpoint_.erase(*member.endpoint);
  members_.erase(found);
  return outcome;
}

std::optional<BindOutcome> Registry::bind_endpoint(std::uint64_t token, const Endpoint& source) {
  const auto holder = by_token_.find(token);
  if (holder == by_token_.end()) return std::nullopt;
  Member& member = members_.at(holder->second);
  if (is_browser(member)) return std::nullopt;
  BindOutcome outcome{member.id, source, {}};
  // Same endpoint again: only a renewal, with no announcements.
  if (member.endpoint == source) {
    by_endpoint_.at(source).renewed = true;
    return outcome;
  }

  const auto previous_owner = by_endpoint_.find(source);
  if (previous_owner != by_endpoint_.end()) {
    // Another member loses this endpoint; it gets no message and keeps its room.
    members_.at(previous_owner->second.member).endpoint.reset();
    by_endpoint_.erase(previous_owner);
  }
  if (member.endpoint) by_endpoint_.erase(*member.endpoint);
  member.endpoint = source;
  // A new binding starts renewed, so the next expiry pass only clears its flag and it lasts at
  // least one whole period.
  by_endpoint_.emplace(source, Binding{member.id});
  outcome.messages = announce_endpoints(member);
  return outcome;
}

std::vector<Outgoing> Registry::announce_endpoints(const Member& member) const {
  std::vector<Outgoing> messages;
  if (config_.relay_only || is_browser(member)) return messages;
  for (const PeerId other_id : rooms_.at(member.room)) {
    const Member& other = members_.at(other_id);
    if (other.id == member.id || is_browser(other)) continue;
    // Dereferencing is valid: bind_endpoint sets the endpoint before calling this.
    messages.push_back({other.id, peer_endpoint_message(member.id, *member.endpoint)});
    if (other.endpoint) messages.push_back({member.id, peer_endpoint_message(other.id, *other.endpoint)});
  }
  return messages;
}

std::optional<Destination> Registry::route_forward(const Endpoint& source, PeerId target, Bytes inner) const {
  const auto sender = by_endpoint_.find(source);
  if (sender == by_endpoint_.end()) return std::nullopt;
  return destination(members_.at(sender->second.member), target, inner);
}

std::size_t Registry::expire_bindings() {
  std::size_t expired = 0;
  // Two passes end a binding: with a 10 s period, a register at 0 s survives the 10 s pass (flag
  // cleared) and is dropped at 20 s unless renewed in between.
  for (auto binding = by_endpoint_.begin(); binding != by_endpoint_.end();) {
    if (binding->second.renewed) {
      binding->second.renewed = false;
      ++binding;
      continue;
    }
    members_.at(binding->second.member).endpoint.reset();
    binding = by_endpoint_.erase(binding);
    ++expired;
  }
  return expired;
}

RegistryCounts Registry::counts() const { return {rooms_.size(), members_.size(), by_endpoint_.size()}; }

std::optional<BrowserForward> Registry::route_from_browser(PeerId sender, Bytes message) const {
  const Member* member = find(sender);
  // The size is checked before decoding, matching the relay's datagram limit.
  if (member == nullptr || !is_browser(*member) || message.size() > max_datagram_bytes) return std::nullopt;
  const auto packet = decode_packet(message);
  const auto* forward = packet ? std::get_if<RelayForward>(&*packet) : nullptr;
  if (forward == nullptr) return std::nullopt;
  auto to = destination(*member, forward->target_id, forward->inner);
  if (!to) return std::nullopt;
  return BrowserForward{*to, forward->inner};
}

std::optional<Destination> Registry::destination(const Member& sender, PeerId target, Bytes inner) const {
  const Member* receiver = find(target);
  // Forwards to oneself or into another room are refused.
  if (receiver == nullptr || receiver->id == sender.id || receiver->room != sender.room) return std::nullopt;
  // A nullopt never equals an id, so an unrecognised inner packet is refused here.
  if (inner_sender_id(inner) != sender.id) return std::nullopt;
  // Browser receivers need no binding; their connection carries the packet.
  if (is_browser(*receiver)) return BrowserConnection{receiver->id};
  if (!receiver->endpoint) return std::nullopt;
  return *receiver->endpoint;
}

const Member* Registry::find(PeerId id) const {
  const auto found = members_.find(id);
  return found == members_.end() ? nullptr : &found->second;
}

}  // namespace ondara

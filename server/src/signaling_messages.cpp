/*
 * Reads a client's join frame and builds the server's outgoing signaling messages as
 * nlohmann::json values, which message_text turns into compact text. Parsing never throws: a frame
 * that is not valid JSON or not a join object yields nothing, and each missing or mistyped member
 * of a join falls back to its own default. The builders copy member fields as they stand, and the
 * token goes out as text.
 */
#include "signaling_messages.h"

#include <string>

namespace ondara {
namespace {

using nlohmann::json;

// Gives the fallback both when the key is missing and when it holds a non-string, so {"name":5}
// yields "?".
std::string string_member(const json& object, const char* key, const char* fallback) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

}  // namespace

std::optional<JoinRequest> parse_join(std::string_view text) {
  // No exceptions: a broken frame is an ordinary event, not an error.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  // The comparison is exact and case-sensitive, so a "type" of "Join" is not a join.
  if (type == message.end() || !type->is_string() || *type != "join") return std::nullopt;
  return JoinRequest{string_member(message, "name", "?"), string_member(message, "room", ""),
                     string_member(message, "transport", "udp")};
}

json peer_descriptor(const Member& member) {
  return {{"id", member.id}, {"name", member.name}, {"transport", member.transport}};
}

json joined_message(const Member& self, const std::vector<const Member*>& others, std::uint16_t udp_port) {
  json peers = json::array();
  for (const Member* other : others) peers.push_back(peer_descriptor(*other));
  // The token travels as decimal text: JSON numbers above 2^53 lose precision in browsers.
  return {{"id", self.id},
          {"peers", std::move(peers)},
          {"token", std::to_string(self.token)},
          {"type", "joined"},
          {"udpPort", udp_port}};
}

json peer_joined_message(const Member& member) {
  return {{"peer", peer_descriptor(member)}, {"type", "peer-joined"}};
}

json peer_left_message(PeerId id) { return {{"id", id}, {"type", "peer-left"}}; }

json peer_endpoint_message(PeerId id, const Endpoint& endpoint) {
  // The IP goes out as text from address_text, while the port travels beside it as a JSON number.
  return {{"addr", address_text(endpoint)}, {"id", id}, {"port", endpoint.port}, {"type", "peer-endpoint"}};
}

std::string message_text(const json& message) {
  // Indent -1 writes one line with no added spaces; error_handler_t::replace puts U+FFFD in place
  // of invalid UTF-8 instead of throwing.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ondara

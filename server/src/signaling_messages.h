// The JSON text messages of the signaling WebSocket, as the server reads and writes them.
// Every message is one object whose "type" names it; the server writes compact JSON with the
// members in ascending byte order of their keys.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rooms.h"

namespace ondara {

// Reads a client's text frame. Nothing unless it is a JSON object whose "type" is "join".
// A missing or non-string "name" becomes "?", "transport" becomes "udp", "room" becomes "".
std::optional<JoinRequest> parse_join(std::string_view text);

// {"id","name","transport"} of one member.
nlohmann::json peer_descriptor(const Member& member);

// {"id","peers":[descriptors],"token":"<decimal>","type":"joined","udpPort"}
nlohmann::json joined_message(const Member& self, const std::vector<const Member*>& others,
                              std::uint16_t udp_port);

// {"peer":descriptor,"type":"peer-joined"}
nlohmann::json peer_joined_message(const Member& member);

// {"id","type":"peer-left"}
nlohmann::json peer_left_message(PeerId id);

// {"addr":"<IP text>","id","port","type":"peer-endpoint"}
nlohmann::json peer_endpoint_message(PeerId id, const Endpoint& endpoint);

// The compact text of a message. Invalid UTF-8 (which parsing never lets in) would be replaced
// rather than throw.
std::string message_text(const nlohmann::json& message);

}  // namespace ondara

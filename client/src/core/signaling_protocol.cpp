/*
 * Translates between the signaling server's JSON and typed values: builds the WebSocket address
 * and the join text, and reads incoming frames into ServerMessage alternatives. Reading never
 * throws: absent or mistyped fields fall back to zero or empty, a peer with id 0 is dropped, and a
 * malformed frame yields no message.
 */
#include "core/signaling_protocol.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace ondara {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The reader keeps non-negative integers as unsigned, negatives as signed and anything with a
// fraction or an exponent (or too large for 64 bits) as floating point, so "unsigned" is
// exactly the integer the protocol accepts.
std::optional<std::uint64_t> integer_member(const json& object, const char* key) {
  // So "port": -1 or 8080.0 reads as absent, not as a number.
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Absent or mistyped ids read as 0, which the descriptor reader treats as no peer.
std::uint32_t id_member(const json& object, const char* key) {
  return static_cast<std::uint32_t>(integer_member(object, key).value_or(0));
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Name and transport keep the PeerDescriptor defaults when missing or not strings.
std::optional<PeerDescriptor> read_descriptor(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  PeerDescriptor peer;
  peer.id = id_member(*value, "id");
  if (peer.id == 0) return std::nullopt;
  if (auto name = string_member(*value, "name")) peer.name = std::move(*name);
  if (auto transport = string_member(*value, "transport")) peer.transport = std::move(*transport);
  return peer;
}

Joined read_joined(const json& object) {
  Joined joined;
  joined.id = id_member(object, "id");
  if (auto token = string_member(object, "token")) joined.token = parse_token(*token);
  if (auto port = integer_member(object, "udpPort")) joined.udp_port = static_cast<std::uint16_t>(*port);
  const json* peers = member(object, "peers");
  if (peers != nullptr && peers->is_array()) {
    // A bad element is skipped; the rest of the list is kept.
    for (const json& element : *peers) {
      if (auto peer = read_descriptor(&element)) joined.peers.push_back(std::move(*peer));
    }
  }
  return joined;
}

PeerEndpoint read_endpoint(const json& object) {
  PeerEndpoint endpoint;
  endpoint.id = id_member(object, "id");
  // A missing address becomes empty, which the handler ignores.
  endpoint.addr = string_member(object, "addr").value_or("");
  endpoint.port = static_cast<std::uint16_t>(integer_member(object, "port").value_or(0));
  return endpoint;
}

}  // namespace

SignalingAddress signaling_address(std::string_view server_address) {
  SignalingAddress address;
  address.host_and_port = std::string(server_address);
  if (server_address.find(':') == std::string_view::npos) {
    address.host_and_port += ':';
    address.host_and_port += default_signaling_port;
  }
  address.url = "ws://" + address.host_and_port + "/ws";
  const auto colon = address.host_and_port.rfind(':');
  address.host = address.host_and_port.substr(0, colon);
  address.port = address.host_and_port.substr(colon + 1);
  return address;
}

std::string join_message(std::string_view room, std::string_view name) {
  const json message = {
      {"type", "join"},
      {"room", std::string(room)},
      {"name", std::string(name)},
      {"transport", "udp"},
  };
  // No indentation gives the compact form; ensure_ascii off keeps Japanese and Korean names as
  // UTF-8; replacing bad bytes keeps dump() from throwing on text that is not UTF-8.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ServerMessage> parse_server_message(std::string_view text) {
  // With exceptions off, bad JSON comes back discarded instead of throwing.
  const json object = json::parse(text.begin(), text.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto type = string_member(object, "type");
  if (!type) return std::nullopt;
  if (*type == "joined") return read_joined(object);
  // An invalid peer still yields PeerJoined, with an empty descriptor the handler skips.
  if (*type == "peer-joined") return PeerJoined{read_descriptor(member(object, "peer"))};
  if (*type == "peer-left") return PeerLeft{id_member(object, "id")};
  if (*type == "peer-endpoint") return read_endpoint(object);
  return std::nullopt;
}

// Accepts an optional "+" and decimal digits only; empty text, any other character or overflow
// gives 0, which means no token.
std::uint64_t parse_token(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: with value 1844674407370955161 a digit of 5 still fits (the
    // result is the maximum), a 6 returns 0.
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace ondara

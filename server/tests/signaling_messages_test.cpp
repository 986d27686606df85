/*
 * Checks the signaling message helpers from both sides: parse_join turns a text into a JoinRequest
 * or nothing, and message_text must write the built messages as exact strings. Each table case
 * runs under SCOPED_TRACE so a failure names its input.
 */
#include "signaling_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondara {
namespace {

TEST(SignalingMessages, ParseJoinTakesStringsWithDefaultsAndRejectsEverythingElse) {
  struct Case {
    std::string text;
    std::optional<JoinRequest> expected;
  };
  // Only a type of exactly "join" is accepted. A missing or non-string name, room or transport
  // falls back to "?", "" and "udp", an empty string is kept, and unknown keys are ignored.
  // Non-objects, cut-off text and invalid UTF-8 give nothing.
  const Case cases[] = {
      {R"({"name":"ken","room":"jam","transport":"udp","type":"join"})", JoinRequest{"ken", "jam", "udp"}},
      {R"({"type":"join","room":"jam","name":"\u3042","transport":"webrtc","extra":[1]})",
       JoinRequest{"\xE3\x81\x82", "jam", "webrtc"}},
      {R"({"type":"join"})", JoinRequest{"?", "", "udp"}},
      {R"({"type":"join","name":7,"room":null,"transport":{"x":1}})", JoinRequest{"?", "", "udp"}},
      {R"({"type":"join","name":"","room":"","transport":""})", JoinRequest{"", "", ""}},
      {R"({"type":"Join","name":"ken","room":"jam"})", std::nullopt},
      {R"({"type":"joined"})", std::nullopt},
      {R"({"Type":"join"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"name":"ken","room":"jam"})", std::nullopt},
      {R"(["type","join"])", std::nullopt},
      {R"("join")", std::nullopt},
      {R"({"type":"join")", std::nullopt},
      {"", std::nullopt},
      {"{\"type\":\"join\",\"name\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_join(c.text);
    // This check is fatal, so the field checks below never read an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, c.expected->name);
    EXPECT_EQ(parsed->room, c.expected->room);
    EXPECT_EQ(parsed->transport, c.expected->transport);
  }
}

// Sixty thousand open brackets, closed or not, must give nothing, and the test must run to its
// end.
TEST(SignalingMessages, DeeplyNestedJsonIsRejectedWithoutHarm) {
  const std::string nested = std::string(60000, '[') + std::string(60000, ']');
  EXPECT_FALSE(parse_join(nested));
  const std::string unclosed = "{\"type\":\"join\",\"name\":" + std::string(60000, '[');
  EXPECT_FALSE(parse_join(unclosed));
}

TEST(SignalingMessages, WireTextsAreCompactWithKeysInByteOrder) {
  // The largest 64-bit token must be written as a decimal string, while ids stay JSON numbers.
  const Member ken{7, "ken", "jam", "udp", 18446744073709551615u, std::nullopt};
  const Member yui{4294967295u, "ユイ \"q\"", "jam", "webrtc", 1, std::nullopt};
  Endpoint endpoint;
  endpoint.octets = {192, 0, 2, 7};
  endpoint.octet_count = 4;
  endpoint.port = 65535;

  struct Case {
    nlohmann::json message;
    std::string text;
  };
  // Keys appear in byte order with no spaces. A quote in a name is escaped and non-ASCII text is
  // left as is. The room is never written, and an empty peer list is written as [].
  const Case cases[] = {
      {joined_message(ken, {&yui}, 7001),
       R"({"id":7,"peers":[{"id":4294967295,"name":"ユイ \"q\"","transport":"webrtc"}],)"
       R"("token":"18446744073709551615","type":"joined","udpPort":7001})"},
      {joined_message(yui, {}, 0), R"({"id":4294967295,"peers":[],"token":"1","type":"joined","udpPort":0})"},
      {peer_joined_message(ken), R"({"peer":{"id":7,"name":"ken","transport":"udp"},"type":"peer-joined"})"},
      {peer_left_message(7), R"({"id":7,"type":"peer-left"})"},
      {peer_endpoint_message(7, endpoint), R"({"addr":"192.0.2.7","id":7,"port":65535,"type":"peer-endpoint"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_text(c.message), c.text);
}

}  // namespace
}  // namespace ondara

/*
 * Checks the pure parts of the signaling protocol with table-driven cases. These cover how a
 * server setting becomes a WebSocket URL, host and port, how the join frame is serialised, and how
 * relay tokens are parsed. They also cover how each server text frame becomes a typed message or
 * is rejected. Every loop streams the input into the failure output, so a failing row can be
 * identified.
 */
#include "core/signaling_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondara {
namespace {

// Without a colon the default port 5210 is appended. Otherwise the text splits at the last colon,
// so "a:b:7" gives host "a:b" and port "7", and a trailing colon leaves the port empty.
TEST(SignalingAddress, DerivesUrlHostAndPortFromTheServerAddress) {
  const struct {
    const char* server;
    const char* host_and_port;
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"alpha", "alpha:5210", "ws://alpha:5210/ws", "alpha", "5210"},
      {"alpha:80", "alpha:80", "ws://alpha:80/ws", "alpha", "80"},
      {"10.0.0.5:6000", "10.0.0.5:6000", "ws://10.0.0.5:6000/ws", "10.0.0.5", "6000"},
      {"beta.example:", "beta.example:", "ws://beta.example:/ws", "beta.example", ""},
      {"a:b:7", "a:b:7", "ws://a:b:7/ws", "a:b", "7"},
      {"", ":5210", "ws://:5210/ws", "", "5210"},
  };
  for (const auto& c : cases) {
    const SignalingAddress address = signaling_address(c.server);
    EXPECT_EQ(address.host_and_port, c.host_and_port) << c.server;
    EXPECT_EQ(address.url, c.url) << c.server;
    EXPECT_EQ(address.host, c.host) << c.server;
    EXPECT_EQ(address.port, c.port) << c.server;
  }
}

TEST(JoinMessage, IsCompactSortedAndKeepsUtf8Unescaped) {
  const struct {
    std::string room;
    std::string name;
    std::string expected;
  } cases[] = {
      {"r1", "alice", R"({"name":"alice","room":"r1","transport":"udp","type":"join"})"},
      {"", "", R"({"name":"","room":"","transport":"udp","type":"join"})"},
      {"練習室", "たろう", R"({"name":"たろう","room":"練習室","transport":"udp","type":"join"})"},
      {"합주실", "민수", R"({"name":"민수","room":"합주실","transport":"udp","type":"join"})"},
      {"say \"hi\"", "back\\slash", R"({"name":"back\\slash","room":"say \"hi\"","transport":"udp","type":"join"})"},
      {std::string("a\nb\tc\x01", 6) + std::string(1, '\0'), "d\x1f",
       R"({"name":"d\u001f","room":"a\nb\tc\u0001\u0000","transport":"udp","type":"join"})"},
      {"slash/ and ~", "x", R"({"name":"x","room":"slash/ and ~","transport":"udp","type":"join"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_message(c.room, c.name), c.expected) << c.room;
}

TEST(JoinMessage, ReplacesBytesThatAreNotUtf8InsteadOfFailing) {
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD, and the frame is still produced.
  EXPECT_EQ(join_message("r", "a\xff"), R"({"name":"a)" "\xEF\xBF\xBD" R"(","room":"r","transport":"udp","type":"join"})");
}

// Only ASCII digits after at most one plus sign are accepted. Any other text gives 0, as does any
// value above 2^64 − 1 = 18446744073709551615.
TEST(ParseToken, AcceptsDecimalDigitsWithOptionalPlusThatFit64Bits) {
  const struct {
    const char* text;
    std::uint64_t token;
  } cases[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"+18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12a", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token(c.text), c.token) << c.text;
}

// Records a failure and returns a default Joined, so the remaining rows of a table still run.
Joined joined_from(const std::string& text) {
  const auto message = parse_server_message(text);
  EXPECT_TRUE(message.has_value()) << text;
  if (!message || !std::holds_alternative<Joined>(*message)) {
    ADD_FAILURE() << "not a joined: " << text;
    return {};
  }
  return std::get<Joined>(*message);
}

// Missing or unusable values fall back to id 0, token 0 and udpPort 7001. Integer ids reduce
// modulo 2^32, so 4294967297 gives 1, and udpPort reduces modulo 2^16, so 65537 gives 1. Values
// past 64 bits, negatives, float forms such as 2.0 or 7.1e3, strings and bools are ignored. The
// token must be a string, so the number 42 yields 0. Keys are case-sensitive.
TEST(ParseServerMessage, JoinedTakesItsValuesAndDefaults) {
  const struct {
    const char* text;
    std::uint32_t id;
    std::uint64_t token;
    std::uint16_t udp_port;
  } cases[] = {
      {R"({"type":"joined","id":7,"token":"42","udpPort":7100})", 7, 42, 7100},
      {R"({"type":"joined"})", 0, 0, 7001},
      {R"({"type":"joined","token":42})", 0, 0, 7001},
      {R"({"type":"joined","token":"+123"})", 0, 123, 7001},
      {R"({"type":"joined","token":"18446744073709551615"})", 0, 18446744073709551615u, 7001},
      {R"({"type":"joined","token":"18446744073709551616"})", 0, 0, 7001},
      {R"({"type":"joined","id":4294967297})", 1, 0, 7001},
      {R"({"type":"joined","id":4294967295})", 4294967295u, 0, 7001},
      {R"({"type":"joined","id":18446744073709551615})", 4294967295u, 0, 7001},
      {R"({"type":"joined","id":18446744073709551616})", 0, 0, 7001},
      {R"({"type":"joined","udpPort":65537})", 0, 0, 1},
      {R"({"type":"joined","udpPort":65535})", 0, 0, 65535},
      {R"({"type":"joined","udpPort":0})", 0, 0, 0},
      {R"({"type":"joined","udpPort":-1})", 0, 0, 7001},
      {R"({"type":"joined","udpPort":7100.0})", 0, 0, 7001},
      {R"({"type":"joined","udpPort":7.1e3})", 0, 0, 7001},
      {R"({"type":"joined","udpPort":"7100"})", 0, 0, 7001},
      {R"({"type":"joined","udpport":7100,"UDPPORT":7100,"ID":3,"Token":"9"})", 0, 0, 7001},
      {R"({"type":"joined","id":-3})", 0, 0, 7001},
      {R"({"type":"joined","id":2.0})", 0, 0, 7001},
      {R"({"type":"joined","id":true})", 0, 0, 7001},
      {R"( { "type" : "joined" , "id" : 9 } )", 9, 0, 7001},
  };
  for (const auto& c : cases) {
    const Joined joined = joined_from(c.text);
    EXPECT_EQ(joined.id, c.id) << c.text;
    EXPECT_EQ(joined.token, c.token) << c.text;
    EXPECT_EQ(joined.udp_port, c.udp_port) << c.text;
  }
}

// A descriptor is kept only if it is an object whose id is a non-zero unsigned integer, so
// 4294967303 is kept and reduced to 7. A missing or non-string name becomes "?", and a missing or
// null transport becomes "udp". The own id 1 is kept, and order is preserved.
TEST(ParseServerMessage, JoinedKeepsUsablePeerDescriptorsInOrder) {
  const Joined joined = joined_from(
      R"({"type":"joined","id":1,"peers":[)"
      R"({"id":5,"name":"bob","transport":"webrtc"},)"
      R"({"id":0,"name":"zero"},{"id":-3,"name":"neg"},{"id":2.0,"name":"float"},{"name":"noid"},)"
      R"({"id":"6","name":"string id"},[7],"peer",null,)"
      R"({"id":4294967303},)"
      R"({"id":9,"name":42,"transport":null},)"
      R"({"id":1,"name":"myself","Name":"x"}]})");
  const std::vector<PeerDescriptor> expected = {
      {5, "bob", "webrtc"},
      {7, "?", "udp"},
      {9, "?", "udp"},
      {1, "myself", "udp"},
  };
  EXPECT_EQ(joined.peers, expected);
}

// Any value that is not an array gives an empty list, the same as an empty array.
TEST(ParseServerMessage, JoinedPeersThatAreNotAnArrayMeanNoPeers) {
  for (const char* peers : {R"({"id":5})", "5", "null", R"("x")", "[]"}) {
    const Joined joined = joined_from(std::string(R"({"type":"joined","peers":)") + peers + "}");
    EXPECT_TRUE(joined.peers.empty()) << peers;
  }
}

// An unusable peer still yields a PeerJoined, carrying a default descriptor, rather than no
// message. A peer-left with a missing or string id gives id 0. A peer-endpoint reads a non-string
// addr as empty and a negative port as 0. Ids reduce modulo 2^32 and ports modulo 2^16.
TEST(ParseServerMessage, PeerJoinedPeerLeftAndPeerEndpoint) {
  const struct {
    const char* text;
    ServerMessage expected;
  } cases[] = {
      {R"({"type":"peer-joined","peer":{"id":3,"name":"ユナ","transport":"udp"}})",
       PeerJoined{PeerDescriptor{3, "ユナ", "udp"}}},
      {R"({"type":"peer-joined","peer":{"id":3}})", PeerJoined{PeerDescriptor{3, "?", "udp"}}},
      {R"({"type":"peer-joined","peer":{"id":0,"name":"zero"}})", PeerJoined{}},
      {R"({"type":"peer-joined","peer":{"id":-3}})", PeerJoined{}},
      {R"({"type":"peer-joined","peer":{"id":2.0}})", PeerJoined{}},
      {R"({"type":"peer-joined","peer":[{"id":3}]})", PeerJoined{}},
      {R"({"type":"peer-joined"})", PeerJoined{}},
      {R"({"type":"peer-joined","Peer":{"id":3}})", PeerJoined{}},
      {R"({"type":"peer-left","id":3})", PeerLeft{3}},
      {R"({"type":"peer-left","id":4294967299})", PeerLeft{3}},
      {R"({"type":"peer-left"})", PeerLeft{0}},
      {R"({"type":"peer-left","id":"3"})", PeerLeft{0}},
      {R"({"type":"peer-endpoint","id":3,"addr":"203.0.113.9","port":40000})",
       PeerEndpoint{3, "203.0.113.9", 40000}},
      {R"({"type":"peer-endpoint","id":3,"addr":"203.0.113.9","port":65537})", PeerEndpoint{3, "203.0.113.9", 1}},
      {R"({"type":"peer-endpoint","id":3,"addr":7,"port":-5})", PeerEndpoint{3, "", 0}},
      {R"({"type":"peer-endpoint"})", PeerEndpoint{0, "", 0}},
  };
  for (const auto& c : cases) {
    const auto message = parse_server_message(c.text);
    ASSERT_TRUE(message.has_value()) << c.text;
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

// These are rejected: text that is not exactly one JSON object, trailing text or a trailing comma,
// and a missing or non-string type. So is a type that matches no known message exactly, including
// variants in case and spelling.
TEST(ParseServerMessage, IgnoresTextThatIsNoUsableMessage) {
  const char* cases[] = {
      "",
      "not json",
      R"({"type":"joined")",
      R"({"type":"joined"} trailing)",
      R"([{"type":"joined"}])",
      R"("joined")",
      "42",
      "null",
      "{}",
      R"({"type":7})",
      R"({"type":null})",
      R"({"Type":"joined"})",
      R"({"type":"Joined"})",
      R"({"type":"join"})",
      R"({"type":"peer_left","id":3})",
      R"({"type":"joined",})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_server_message(text).has_value()) << text;
}

}  // namespace
}  // namespace ondara

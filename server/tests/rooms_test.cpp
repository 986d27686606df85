#include "rooms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/packet.h"

namespace ondara {
namespace {

using nlohmann::json;

Endpoint v4(std::uint8_t last_octet, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.octets = {203, 0, 113, last_octet};
  endpoint.octet_count = 4;
  endpoint.port = port;
  return endpoint;
}

// Hands out the listed values, then 1000, 1001, ...
TokenSource tokens_from(std::vector<std::uint64_t> values) {
  return [values, next = std::size_t{0}, counter = std::uint64_t{1000}]() mutable {
    return next < values.size() ? values[next++] : counter++;
  };
}

Registry make_registry(RegistryConfig config = {}) { return Registry(config, tokens_from({})); }

JoinRequest request(std::string name, std::string room, std::string transport = "udp") {
  return {std::move(name), std::move(room), std::move(transport)};
}

std::vector<std::uint8_t> encoded(const Packet& packet) {
  std::vector<std::uint8_t> bytes;
  encode_packet(packet, bytes);
  return bytes;
}

std::vector<std::uint8_t> without_last_byte(std::vector<std::uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

json descriptor(PeerId id, const std::string& name, const std::string& transport = "udp") {
  return {{"id", id}, {"name", name}, {"transport", transport}};
}

json endpoint_message(PeerId id, const Endpoint& endpoint) {
  return {{"addr", address_text(endpoint)}, {"id", id}, {"port", endpoint.port}, {"type", "peer-endpoint"}};
}

std::vector<PeerId> recipients(const std::vector<Outgoing>& messages) {
  std::vector<PeerId> ids;
  for (const auto& outgoing : messages) ids.push_back(outgoing.to);
  return ids;
}

TEST(RoomsJoin, JoinedListsTheOthersAndOnlyTheSameRoomHearsOfTheNewMember) {
  struct Case {
    int already_in_room;
    int in_other_room;
  };
  const Case cases[] = {{0, 0}, {0, 2}, {1, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.already_in_room << " in room, " << c.in_other_room << " elsewhere");
    Registry registry = make_registry({16, false, 7123});
    json expected_peers = json::array();
    std::vector<PeerId> room_ids;
    for (int i = 0; i < c.in_other_room; ++i) registry.join(request("o" + std::to_string(i), "other"));
    for (int i = 0; i < c.already_in_room; ++i) {
      const std::string name = "m" + std::to_string(i);
      const PeerId id = registry.join(request(name, "jam", i == 0 ? "webrtc" : "udp")).id;
      room_ids.push_back(id);
      expected_peers.push_back(descriptor(id, name, i == 0 ? "webrtc" : "udp"));
    }

    const JoinOutcome outcome = registry.join(request("ken", "jam"));
    ASSERT_FALSE(outcome.refusal);
    const Member* ken = registry.find(outcome.id);
    ASSERT_NE(ken, nullptr);
    ASSERT_EQ(outcome.messages.size(), 1u + room_ids.size());
    EXPECT_EQ(outcome.messages[0].to, outcome.id);
    EXPECT_EQ(outcome.messages[0].message, (json{{"id", outcome.id},
                                                 {"peers", expected_peers},
                                                 {"token", std::to_string(ken->token)},
                                                 {"type", "joined"},
                                                 {"udpPort", 7123}}));
    for (std::size_t i = 0; i < room_ids.size(); ++i) {
      EXPECT_EQ(outcome.messages[i + 1].to, room_ids[i]);
      EXPECT_EQ(outcome.messages[i + 1].message,
                (json{{"peer", descriptor(outcome.id, "ken")}, {"type", "peer-joined"}}));
    }
    EXPECT_EQ(outcome.log_line, "join room jam: ken#" + std::to_string(outcome.id));
  }
}

TEST(RoomsJoin, IdsAreNeverZeroNorReusedAndTokensAreDistinctAndNeverZero) {
  // The token source repeats itself and yields 0: both must be skipped.
  Registry registry({16, false, 7001}, tokens_from({0, 42, 42, 0, 43, 42, 44}));
  std::set<PeerId> ids;
  std::set<std::uint64_t> tokens;
  std::vector<PeerId> joined;
  for (int i = 0; i < 40; ++i) {
    const JoinOutcome outcome = registry.join(request("p", "room" + std::to_string(i % 3)));
    ASSERT_FALSE(outcome.refusal);
    joined.push_back(outcome.id);
    ids.insert(outcome.id);
    tokens.insert(registry.find(outcome.id)->token);
    if (i % 4 == 3) registry.leave(joined[static_cast<std::size_t>(i) - 1]);
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(tokens.size(), 40u);
  EXPECT_FALSE(tokens.contains(0));
  EXPECT_EQ(registry.find(joined[0])->token, 42u);
  EXPECT_EQ(registry.find(joined[1])->token, 43u);
}

TEST(RoomsJoin, AFullRoomRefusesUntilSomeoneLeaves) {
  for (const std::size_t max_size : {std::size_t{1}, std::size_t{2}, std::size_t{16}}) {
    SCOPED_TRACE(max_size);
    Registry registry = make_registry({max_size, false, 7001});
    std::vector<PeerId> members;
    for (std::size_t i = 0; i < max_size; ++i) members.push_back(registry.join(request("a", "full")).id);

    const JoinOutcome refused = registry.join(request("late", "full"));
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(*refused.refusal, "room full");
    EXPECT_EQ(refused.id, 0u);
    EXPECT_TRUE(refused.messages.empty());
    EXPECT_EQ(refused.log_line, "refused room full: room full");

    EXPECT_FALSE(registry.join(request("b", "other")).refusal);
    registry.leave(members.back());
    EXPECT_FALSE(registry.join(request("late", "full")).refusal);
  }
}

TEST(RoomsJoin, ControlCharactersInNamesDoNotForgeLogLines) {
  Registry registry = make_registry();
  const JoinOutcome outcome = registry.join(request("a\nsignaling on x", "r\r1"));
  EXPECT_EQ(outcome.log_line, "join room r?1: a?signaling on x#" + std::to_string(outcome.id));
  EXPECT_EQ(registry.find(outcome.id)->name, "a\nsignaling on x");
}

TEST(RoomsLeave, TheRestOfTheRoomHearsAndTheBindingIsGone) {
  Registry registry = make_registry();
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const PeerId c = registry.join(request("c", "jam")).id;
  const PeerId elsewhere = registry.join(request("d", "other")).id;
  const std::uint64_t b_token = registry.find(b)->token;
  ASSERT_TRUE(registry.bind_endpoint(registry.find(a)->token, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(b_token, v4(2, 4000)));

  const LeaveOutcome outcome = registry.leave(b);
  EXPECT_EQ(recipients(outcome.messages), (std::vector<PeerId>{a, c}));
  for (const auto& outgoing : outcome.messages) EXPECT_EQ(outgoing.message, (json{{"id", b}, {"type", "peer-left"}}));
  EXPECT_EQ(outcome.log_line, "leave room jam: b#" + std::to_string(b));
  EXPECT_EQ(registry.find(b), nullptr);
  EXPECT_FALSE(registry.bind_endpoint(b_token, v4(2, 4000)));
  const auto ping_from_a = encoded(Ping{a, 1});
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), b, ping_from_a));
  // Nobody else is disturbed, and an unknown id changes nothing.
  EXPECT_TRUE(registry.leave(elsewhere).messages.empty());
  const LeaveOutcome unknown = registry.leave(b);
  EXPECT_TRUE(unknown.messages.empty());
  EXPECT_TRUE(unknown.log_line.empty());
}

TEST(RoomsEndpoints, AnnouncedBothWaysBetweenUdpMembersOnlyAndNeverWhenRelayOnly) {
  struct Case {
    const char* what;
    bool relay_only;
    const char* transport_b;
    bool announced;
  };
  const Case cases[] = {
      {"two desktop clients", false, "udp", true},
      {"relay only", true, "udp", false},
      {"b is a browser", false, "webrtc", false},
      {"b names no udp transport", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry = make_registry({16, c.relay_only, 7001});
    const PeerId a = registry.join(request("a", "jam")).id;
    const PeerId b = registry.join(request("b", "jam", c.transport_b)).id;
    const PeerId other_room = registry.join(request("x", "other")).id;
    ASSERT_TRUE(registry.bind_endpoint(registry.find(other_room)->token, v4(9, 9000)));

    const auto a_bound = registry.bind_endpoint(registry.find(a)->token, v4(1, 4000));
    ASSERT_TRUE(a_bound);
    EXPECT_EQ(a_bound->member, a);
    EXPECT_EQ(a_bound->public_endpoint, v4(1, 4000));
    const auto b_bound = registry.bind_endpoint(registry.find(b)->token, v4(2, 5000));
    ASSERT_TRUE(b_bound);
    if (!c.announced) {
      EXPECT_TRUE(a_bound->messages.empty());
      EXPECT_TRUE(b_bound->messages.empty());
      continue;
    }
    // b was not bound yet, so a learns nothing of b; b hears of a.
    ASSERT_EQ(a_bound->messages.size(), 1u);
    EXPECT_EQ(a_bound->messages[0].to, b);
    EXPECT_EQ(a_bound->messages[0].message, endpoint_message(a, v4(1, 4000)));
    ASSERT_EQ(b_bound->messages.size(), 2u);
    EXPECT_EQ(b_bound->messages[0].to, a);
    EXPECT_EQ(b_bound->messages[0].message, endpoint_message(b, v4(2, 5000)));
    EXPECT_EQ(b_bound->messages[1].to, b);
    EXPECT_EQ(b_bound->messages[1].message, endpoint_message(a, v4(1, 4000)));
  }
}

TEST(RoomsEndpoints, AKeepAliveFromTheSameEndpointAnnouncesNothingAndAMoveAnnouncesAgain) {
  Registry registry = make_registry();
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const std::uint64_t a_token = registry.find(a)->token;
  ASSERT_TRUE(registry.bind_endpoint(registry.find(b)->token, v4(2, 5000)));
  ASSERT_EQ(registry.bind_endpoint(a_token, v4(1, 4000))->messages.size(), 2u);

  const auto again = registry.bind_endpoint(a_token, v4(1, 4000));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->messages.empty());
  const auto moved = registry.bind_endpoint(a_token, v4(1, 4001));
  ASSERT_TRUE(moved);
  EXPECT_EQ(recipients(moved->messages), (std::vector<PeerId>{b, a}));
  EXPECT_EQ(moved->messages[0].message, endpoint_message(a, v4(1, 4001)));
  // The old endpoint no longer speaks for a.
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), b, encoded(Ping{a, 1})));
  EXPECT_TRUE(registry.route_forward(v4(1, 4001), b, encoded(Ping{a, 1})));
}

TEST(RoomsEndpoints, UnknownTokenDoesNothingAndATokenIsTheAuthorityOverItsMember) {
  Registry registry({16, false, 7001}, tokens_from({111, 222}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  ASSERT_TRUE(registry.bind_endpoint(111, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(222, v4(2, 5000)));

  for (const std::uint64_t unknown : {std::uint64_t{0}, std::uint64_t{112}, ~std::uint64_t{0}}) {
    EXPECT_FALSE(registry.bind_endpoint(unknown, v4(66, 6666)));
  }
  EXPECT_EQ(registry.find(a)->endpoint, v4(1, 4000));
  EXPECT_EQ(registry.find(b)->endpoint, v4(2, 5000));
  EXPECT_FALSE(registry.route_forward(v4(66, 6666), b, encoded(Ping{a, 1})));

  // Whoever holds a's token moves a; b is untouched.
  ASSERT_TRUE(registry.bind_endpoint(111, v4(66, 6666)));
  EXPECT_EQ(registry.find(a)->endpoint, v4(66, 6666));
  EXPECT_EQ(registry.find(b)->endpoint, v4(2, 5000));
}

TEST(RoomsEndpoints, AnEndpointSpeaksForOneMemberAtATime) {
  Registry registry({16, false, 7001}, tokens_from({111, 222, 333}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const PeerId c = registry.join(request("c", "jam")).id;
  ASSERT_TRUE(registry.bind_endpoint(333, v4(3, 3000)));
  ASSERT_TRUE(registry.bind_endpoint(111, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(222, v4(1, 4000)));

  EXPECT_FALSE(registry.find(a)->endpoint);
  EXPECT_EQ(registry.find(b)->endpoint, v4(1, 4000));
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), c, encoded(Ping{a, 1})));
  EXPECT_EQ(registry.route_forward(v4(1, 4000), c, encoded(Ping{b, 1})), v4(3, 3000));
  EXPECT_FALSE(registry.route_forward(v4(3, 3000), a, encoded(Ping{c, 1})));
}

TEST(RoomsForward, DeliveredOnlyFromABoundMemberSpeakingForItselfToABoundMemberOfItsRoom) {
  Registry registry({16, false, 7001}, tokens_from({1, 2, 3, 4}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam", "webrtc")).id;
  const PeerId unbound = registry.join(request("c", "jam")).id;
  const PeerId stranger = registry.join(request("d", "other")).id;
  ASSERT_TRUE(registry.bind_endpoint(1, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(2, v4(2, 5000)));
  ASSERT_TRUE(registry.bind_endpoint(4, v4(4, 7000)));
  const std::uint8_t payload[] = {1, 2, 3};

  struct Case {
    const char* what;
    Endpoint source;
    PeerId target;
    std::vector<std::uint8_t> inner;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"audio", v4(1, 4000), b, encoded(Audio{a, 65535, 120, 1, payload}), true},
      {"audio without payload", v4(1, 4000), b, encoded(Audio{a, 0, 0, 0, {}}), true},
      {"ping", v4(1, 4000), b, encoded(Ping{a, 99}), true},
      {"pong", v4(1, 4000), b, encoded(Pong{a, 99, 100}), true},
      {"the other way", v4(2, 5000), a, encoded(Ping{b, 5}), true},
      {"spoofed sender", v4(1, 4000), b, encoded(Audio{b, 1, 120, 1, payload}), false},
      {"spoofed third member", v4(1, 4000), b, encoded(Ping{unbound, 1}), false},
      {"sender id 0", v4(1, 4000), b, encoded(Pong{0, 1, 1}), false},
      {"probe", v4(1, 4000), b, encoded(Probe{a}), false},
      {"probe ack", v4(1, 4000), b, encoded(ProbeAck{a}), false},
      {"register", v4(1, 4000), b, encoded(RelayRegister{1}), false},
      {"nested forward", v4(1, 4000), b, encoded(RelayForward{b, encoded(Ping{a, 1})}), false},
      {"audio one byte short", v4(1, 4000), b, without_last_byte(encoded(Audio{a, 1, 1, 1, {}})), false},
      {"empty inner", v4(1, 4000), b, {}, false},
      {"unbound source", v4(1, 4001), b, encoded(Ping{a, 1}), false},
      {"unknown source address", v4(99, 4000), b, encoded(Ping{a, 1}), false},
      {"target not bound", v4(1, 4000), unbound, encoded(Ping{a, 1}), false},
      {"target in another room", v4(1, 4000), stranger, encoded(Ping{a, 1}), false},
      {"from another room", v4(4, 7000), a, encoded(Ping{stranger, 1}), false},
      {"unknown target", v4(1, 4000), 999, encoded(Ping{a, 1}), false},
      {"target 0", v4(1, 4000), 0, encoded(Ping{a, 1}), false},
      {"target itself", v4(1, 4000), a, encoded(Ping{a, 1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto delivered = registry.route_forward(c.source, c.target, c.inner);
    EXPECT_EQ(delivered.has_value(), c.delivered);
    if (delivered) {
      EXPECT_EQ(*delivered, *registry.find(c.target)->endpoint);
    }
  }
}

TEST(RoomsEndpoints, AddressTextForBothFamilies) {
  struct Case {
    std::vector<std::uint8_t> octets;
    const char* text;
  };
  const Case cases[] = {
      {{203, 0, 113, 7}, "203.0.113.7"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
  };
  for (const Case& c : cases) {
    Endpoint endpoint;
    std::copy(c.octets.begin(), c.octets.end(), endpoint.octets.begin());
    endpoint.octet_count = static_cast<std::uint8_t>(c.octets.size());
    EXPECT_EQ(address_text(endpoint), c.text);
  }
}

}  // namespace
}  // namespace ondara

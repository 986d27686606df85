/*
 * Exercises the room registry end to end: joining and refusing, leaving, binding UDP endpoints by
 * token, expiring bindings, routing relayed packets from desktop endpoints and browser WebSocket
 * messages, and formatting addresses. Small helpers build endpoints, a scripted token source, join
 * requests and the exact JSON the registry should emit, so each test compares whole messages.
 * Every test makes its own Registry, whose config reads as {largest room, relay only, UDP port},
 * so no state is shared between tests.
 */
#include "rooms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/packet.h"

namespace ondara {
namespace {

using nlohmann::json;

// Only the last octet and the port vary, so tests tell endpoints apart by those two numbers; v4(1,
// 4000) and v4(1, 4001) are different endpoints of the same address.
Endpoint v4(std::uint8_t last_octet, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.octets = {203, 0, 113, last_octet};
  endpoint.octet_count = 4;
  endpoint.port = port;
  return endpoint;
}

// Hands out the listed values, then 1000, 1001, ...
TokenSource tokens_from(std::vector<std::uint64_t> values) {
  // The lambda owns its copy of the list and its own positions, and must be mutable because both
  // advance on every call; tokens_from({0, 42}) yields 0, 42, 1000, 1001, and so on.
  return [values, next = std::size_t{0}, counter = std::uint64_t{1000}]() mutable {
    return next < values.size() ? values[next++] : counter++;
  };
}

// With no scripted values, tokens start at 1000 and count up, so unscripted tests never see token
// 0.
Registry make_registry(RegistryConfig config = {}) { return Registry(config, tokens_from({})); }

// The transport defaults to "udp", the desktop kind; tests pass "webrtc" or "ws" for browser
// members and "" for one that names neither.
JoinRequest request(std::string name, std::string room, std::string transport = "udp") {
  return {std::move(name), std::move(room), std::move(transport)};
}

// The buffer starts empty, so the result is exactly one packet's bytes, ready to compare or to
// nest inside another packet.
std::vector<std::uint8_t> encoded(const Packet& packet) {
  std::vector<std::uint8_t> bytes;
  encode_packet(packet, bytes);
  return bytes;
}

// Makes a truncated packet; the input must not be empty, since pop_back on an empty vector is
// undefined.
std::vector<std::uint8_t> without_last_byte(std::vector<std::uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

// A member as it appears in joined's peers list and in peer-joined. nlohmann::json objects compare
// as maps, so key order here does not matter.
json descriptor(PeerId id, const std::string& name, const std::string& transport = "udp") {
  return {{"id", id}, {"name", name}, {"transport", transport}};
}

// The expected peer-endpoint message, whose address text comes from address_text, checked in the
// last test.
json endpoint_message(PeerId id, const Endpoint& endpoint) {
  return {{"addr", address_text(endpoint)}, {"id", id}, {"port", endpoint.port}, {"type", "peer-endpoint"}};
}

// Keeps message order, so a test checks both who hears and in what order.
std::vector<PeerId> recipients(const std::vector<Outgoing>& messages) {
  std::vector<PeerId> ids;
  for (const auto& outgoing : messages) ids.push_back(outgoing.to);
  return ids;
}

// Each case first fills another room, then the target room, then ken joins jam; ken must get
// joined first, then each earlier jam member one peer-joined, in join order, and nobody in "other"
// hears. For {3, 1}: four messages, to ken, m0, m1, m2.
TEST(RoomsJoin, JoinedListsTheOthersAndOnlyTheSameRoomHearsOfTheNewMember) {
  struct Case {
    int already_in_room;
    int in_other_room;
  };
  const Case cases[] = {{0, 0}, {0, 2}, {1, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.already_in_room << " in room, " << c.in_other_room << " elsewhere");
    // The UDP port 7123 differs from the other tests so the joined message shows it carries the
    // configured port.
    Registry registry = make_registry({16, false, 7123});
    json expected_peers = json::array();
    std::vector<PeerId> room_ids;
    for (int i = 0; i < c.in_other_room; ++i) registry.join(request("o" + std::to_string(i), "other"));
    for (int i = 0; i < c.already_in_room; ++i) {
      const std::string name = "m" + std::to_string(i);
      // The first member joins as webrtc, so the peers list shows each member's own transport
      // passing through.
      const PeerId id = registry.join(request(name, "jam", i == 0 ? "webrtc" : "udp")).id;
      room_ids.push_back(id);
      expected_peers.push_back(descriptor(id, name, i == 0 ? "webrtc" : "udp"));
    }

    const JoinOutcome outcome = registry.join(request("ken", "jam"));
    ASSERT_FALSE(outcome.refusal);
    const Member* ken = registry.find(outcome.id);
    ASSERT_NE(ken, nullptr);
    // One joined plus one peer-joined per earlier member of jam; members of "other" add nothing.
    ASSERT_EQ(outcome.messages.size(), 1u + room_ids.size());
    EXPECT_EQ(outcome.messages[0].to, outcome.id);
    // The token travels as a decimal string, not a JSON number, while the id stays numeric.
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
  // Forty joins spread over three rooms; every fourth iteration removes the member joined just
  // before, so freed ids exist that must not come back.
  for (int i = 0; i < 40; ++i) {
    const JoinOutcome outcome = registry.join(request("p", "room" + std::to_string(i % 3)));
    ASSERT_FALSE(outcome.refusal);
    joined.push_back(outcome.id);
    ids.insert(outcome.id);
    tokens.insert(registry.find(outcome.id)->token);
    // For i = 3 this leaves joined[2]; joined[0] and joined[1] never leave, which the token checks
    // below depend on.
    if (i % 4 == 3) registry.leave(joined[static_cast<std::size_t>(i) - 1]);
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(tokens.size(), 40u);
  EXPECT_FALSE(tokens.contains(0));
  // The first draw is 0 and is skipped, so the first member gets 42; the second draws 42 again, a
  // duplicate, then 0, both skipped, and gets 43.
  EXPECT_EQ(registry.find(joined[0])->token, 42u);
  EXPECT_EQ(registry.find(joined[1])->token, 43u);
}

TEST(RoomsJoin, AFullRoomRefusesUntilSomeoneLeaves) {
  // Sizes 1 and 2 test the edge at the smallest rooms; 16 a larger one.
  for (const std::size_t max_size : {std::size_t{1}, std::size_t{2}, std::size_t{16}}) {
    SCOPED_TRACE(max_size);
    Registry registry = make_registry({max_size, false, 7001});
    std::vector<PeerId> members;
    for (std::size_t i = 0; i < max_size; ++i) members.push_back(registry.join(request("a", "full")).id);

    const JoinOutcome refused = registry.join(request("late", "full"));
    ASSERT_TRUE(refused.refusal);
    // The refusal text and log line are fixed strings, and a refused join gets id 0 and sends
    // nothing.
    EXPECT_EQ(*refused.refusal, "room full");
    EXPECT_EQ(refused.id, 0u);
    EXPECT_TRUE(refused.messages.empty());
    EXPECT_EQ(refused.log_line, "refused room full: room full");

    // The limit is per room: a full "full" still lets "other" take a member.
    EXPECT_FALSE(registry.join(request("b", "other")).refusal);
    // One departure frees exactly one slot, so the late member now gets in.
    registry.leave(members.back());
    EXPECT_FALSE(registry.join(request("late", "full")).refusal);
  }
}

TEST(RoomsJoin, ControlCharactersInNamesDoNotForgeLogLines) {
  Registry registry = make_registry();
  const JoinOutcome outcome = registry.join(request("a\nsignaling on x", "r\r1"));
  // The newline and carriage return show as '?' in the log line, while the stored name keeps the
  // raw bytes.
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
  // a and b are bound so the test can show that leaving also drops b's binding and its token.
  ASSERT_TRUE(registry.bind_endpoint(registry.find(a)->token, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(b_token, v4(2, 4000)));

  const LeaveOutcome outcome = registry.leave(b);
  // c hears too although it is unbound: peer-left goes to every remaining member of the room, in
  // join order.
  EXPECT_EQ(recipients(outcome.messages), (std::vector<PeerId>{a, c}));
  for (const auto& outgoing : outcome.messages) EXPECT_EQ(outgoing.message, (json{{"id", b}, {"type", "peer-left"}}));
  EXPECT_EQ(outcome.log_line, "leave room jam: b#" + std::to_string(b));
  EXPECT_EQ(registry.find(b), nullptr);
  // After leaving, b's token binds nothing, so a stale client cannot bring the member back.
  EXPECT_FALSE(registry.bind_endpoint(b_token, v4(2, 4000)));
  const auto ping_from_a = encoded(Ping{a, 1});
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), b, ping_from_a));
  // Nobody else is disturbed, and an unknown id changes nothing.
  EXPECT_TRUE(registry.leave(elsewhere).messages.empty());
  // Leaving an id a second time is a no-op with an empty log line.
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
    // A bound member in another room must never appear in any announcement, which the message
    // counts below would reveal.
    ASSERT_TRUE(registry.bind_endpoint(registry.find(other_room)->token, v4(9, 9000)));

    // Binding reports the member the token belongs to and the endpoint as the server saw it.
    const auto a_bound = registry.bind_endpoint(registry.find(a)->token, v4(1, 4000));
    ASSERT_TRUE(a_bound);
    EXPECT_EQ(a_bound->member, a);
    EXPECT_EQ(a_bound->public_endpoint, v4(1, 4000));
    const auto b_bound = registry.bind_endpoint(registry.find(b)->token, v4(2, 5000));
    // A browser member's audio travels over its WebSocket, so its token binds nothing.
    ASSERT_EQ(b_bound.has_value(), c.transport_b == std::string("udp"));
    // Unannounced cases: relay only keeps even two bound udp members silent, and a "webrtc" or ""
    // member never binds at all.
    if (!c.announced) {
      EXPECT_TRUE(a_bound->messages.empty());
      if (b_bound) {
        EXPECT_TRUE(b_bound->messages.empty());
      }
      continue;
    }
    // b was not bound yet, so a learns nothing of b; b hears of a.
    ASSERT_EQ(a_bound->messages.size(), 1u);
    EXPECT_EQ(a_bound->messages[0].to, b);
    EXPECT_EQ(a_bound->messages[0].message, endpoint_message(a, v4(1, 4000)));
    // b's binding first tells a where b is, then tells b where a is; a heard nothing earlier
    // because b was not yet bound.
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
  // Two messages because b was already bound: one to each.
  ASSERT_EQ(registry.bind_endpoint(a_token, v4(1, 4000))->messages.size(), 2u);

  // Registering again from the same endpoint is a keep-alive and sends nothing.
  const auto again = registry.bind_endpoint(a_token, v4(1, 4000));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->messages.empty());
  const auto moved = registry.bind_endpoint(a_token, v4(1, 4001));
  ASSERT_TRUE(moved);
  // Moving tells b the new endpoint first, then sends a its own message.
  EXPECT_EQ(recipients(moved->messages), (std::vector<PeerId>{b, a}));
  EXPECT_EQ(moved->messages[0].message, endpoint_message(a, v4(1, 4001)));
  // The old endpoint no longer speaks for a.
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), b, encoded(Ping{a, 1})));
  EXPECT_TRUE(registry.route_forward(v4(1, 4001), b, encoded(Ping{a, 1})));
}

TEST(RoomsEndpoints, UnknownTokenDoesNothingAndATokenIsTheAuthorityOverItsMember) {
  // Scripted tokens let the test bind by literal values: 111 is a's, 222 is b's.
  Registry registry({16, false, 7001}, tokens_from({111, 222}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  ASSERT_TRUE(registry.bind_endpoint(111, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(222, v4(2, 5000)));

  // Zero, a neighbour of a real token and the largest value all fail, and none of them moves a or
  // b.
  for (const std::uint64_t unknown : {std::uint64_t{0}, std::uint64_t{112}, ~std::uint64_t{0}}) {
    EXPECT_FALSE(registry.bind_endpoint(unknown, v4(66, 6666)));
  }
  EXPECT_EQ(registry.find(a)->endpoint, v4(1, 4000));
  EXPECT_EQ(registry.find(b)->endpoint, v4(2, 5000));
  // The stranger endpoint never came to speak for a.
  EXPECT_FALSE(registry.route_forward(v4(66, 6666), b, encoded(Ping{a, 1})));

  // Whoever holds a's token moves a; b is untouched.
  ASSERT_TRUE(registry.bind_endpoint(111, v4(66, 6666)));
  // Holding the token alone is enough: nothing ties the new endpoint to the old one.
  EXPECT_EQ(registry.find(a)->endpoint, v4(66, 6666));
  EXPECT_EQ(registry.find(b)->endpoint, v4(2, 5000));
}

TEST(RoomsEndpoints, AnEndpointSpeaksForOneMemberAtATime) {
  Registry registry({16, false, 7001}, tokens_from({111, 222, 333}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const PeerId c = registry.join(request("c", "jam")).id;
  // c binds first so it is a valid target; then a and b both claim v4(1, 4000).
  ASSERT_TRUE(registry.bind_endpoint(333, v4(3, 3000)));
  ASSERT_TRUE(registry.bind_endpoint(111, v4(1, 4000)));
  // b's bind takes the endpoint from a, leaving a with no endpoint at all.
  ASSERT_TRUE(registry.bind_endpoint(222, v4(1, 4000)));

  EXPECT_FALSE(registry.find(a)->endpoint);
  EXPECT_EQ(registry.find(b)->endpoint, v4(1, 4000));
  // The shared endpoint now speaks only for b: a ping claiming a is refused, one claiming b
  // reaches c.
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), c, encoded(Ping{a, 1})));
  EXPECT_EQ(registry.route_forward(v4(1, 4000), c, encoded(Ping{b, 1})), Destination(v4(3, 3000)));
  // a has no endpoint, so nothing can be routed to it.
  EXPECT_FALSE(registry.route_forward(v4(3, 3000), a, encoded(Ping{c, 1})));
}

TEST(RoomsExpiry, ABindingNotRenewedForAWholePeriodEndsAndTheNextRegistrationBindsAfresh) {
  Registry registry = make_registry();
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const std::uint64_t a_token = registry.find(a)->token;
  const std::uint64_t b_token = registry.find(b)->token;
  ASSERT_TRUE(registry.bind_endpoint(a_token, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(b_token, v4(2, 5000)));

  // A fresh binding survives the period it was made in, whatever happens in it.
  EXPECT_EQ(registry.expire_bindings(), 0u);
  // a renews (keep-alive from the same endpoint), b stays silent for the whole next period.
  ASSERT_TRUE(registry.bind_endpoint(a_token, v4(1, 4000)));
  // Only b is expired: a renewed within the period.
  EXPECT_EQ(registry.expire_bindings(), 1u);
  EXPECT_EQ(registry.find(a)->endpoint, v4(1, 4000));
  EXPECT_FALSE(registry.find(b)->endpoint);
  // bindings counts endpoints still bound, here a's alone.
  EXPECT_EQ(registry.counts().bindings, 1u);
  // Nothing goes to b's old endpoint any more, and b's old endpoint speaks for nobody.
  EXPECT_FALSE(registry.route_forward(v4(1, 4000), b, encoded(Ping{a, 1})));
  EXPECT_FALSE(registry.route_forward(v4(2, 5000), a, encoded(Ping{b, 1})));
  // b is still a member; registering again binds it and announces it again.
  EXPECT_EQ(registry.counts().members, 2u);
  const auto rebound = registry.bind_endpoint(b_token, v4(2, 5000));
  ASSERT_TRUE(rebound);
  // Rebinding after expiry announces again, a first, then b.
  EXPECT_EQ(recipients(rebound->messages), (std::vector<PeerId>{a, b}));
  EXPECT_EQ(registry.route_forward(v4(1, 4000), b, encoded(Ping{a, 1})), Destination(v4(2, 5000)));
  // a did not renew this time.
  EXPECT_EQ(registry.expire_bindings(), 1u);
  EXPECT_FALSE(registry.find(a)->endpoint);
}

TEST(RoomsCounts, JoinsBindingsAndLeavesInAnyOrderLeaveNothingBehind) {
  // Rooms hold at most four; seven room names and at most ten live members keep the loop churning
  // through joins, leaves and rooms emptying.
  Registry registry = make_registry({4, false, 7001});
  EXPECT_EQ(registry.counts().rooms, 0u);
  std::vector<PeerId> ids;
  for (int i = 0; i < 1000; ++i) {
    const JoinOutcome joined = registry.join(request("m", "room-" + std::to_string(i % 7)));
    // A refused join is skipped, so ids holds only members actually in the registry.
    if (joined.refusal) continue;
    ids.push_back(joined.id);
    // Every third one binds, some of them to an endpoint another member held.
    if (i % 3 == 0) registry.bind_endpoint(registry.find(joined.id)->token, v4(static_cast<std::uint8_t>(i % 5), 4000));
    if (ids.size() > 10) {
      registry.leave(ids.front());
      ids.erase(ids.begin());
    }
  }
  const RegistryCounts during = registry.counts();
  EXPECT_EQ(during.members, ids.size());
  EXPECT_LE(during.rooms, 7u);
  // A reused endpoint moves to its newest member, so bindings cannot exceed the five endpoints.
  EXPECT_LE(during.bindings, 5u);
  for (const PeerId id : ids) registry.leave(id);
  const RegistryCounts after = registry.counts();
  EXPECT_EQ(after.rooms, 0u);
  EXPECT_EQ(after.members, 0u);
  EXPECT_EQ(after.bindings, 0u);
  // With every member gone there is no binding left to expire.
  EXPECT_EQ(registry.expire_bindings(), 0u);
}

TEST(RoomsForward, DeliveredOnlyFromABoundMemberSpeakingForItselfToAMemberOfItsRoom) {
  // Tokens 1 to 4 go to a, b, c and d, in join order; the two browser members draw from 1000
  // onward. Token 3 is never bound, so c stays unbound.
  Registry registry({16, false, 7001}, tokens_from({1, 2, 3, 4}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  const PeerId unbound = registry.join(request("c", "jam")).id;
  const PeerId stranger = registry.join(request("d", "other")).id;
  const PeerId browser = registry.join(request("w", "jam", "ws")).id;
  const PeerId far_browser = registry.join(request("x", "other", "ws")).id;
  ASSERT_TRUE(registry.bind_endpoint(1, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(2, v4(2, 5000)));
  ASSERT_TRUE(registry.bind_endpoint(4, v4(4, 7000)));
  const std::uint8_t payload[] = {1, 2, 3};

  struct Case {
    const char* what;
    Endpoint source;
    PeerId target;
    std::vector<std::uint8_t> inner;
    std::optional<Destination> expected;
  };
  // Only a ping, pong or audio packet whose sender id is the member bound at the source reaches
  // another member of that room, at its bound endpoint or, for a browser, its connection; every
  // other case yields nothing.
  const std::vector<Case> cases = {
      {"audio", v4(1, 4000), b, encoded(Audio{a, 65535, 120, 1, payload}), v4(2, 5000)},
      {"audio without payload", v4(1, 4000), b, encoded(Audio{a, 0, 0, 0, {}}), v4(2, 5000)},
      {"ping", v4(1, 4000), b, encoded(Ping{a, 99}), v4(2, 5000)},
      {"pong", v4(1, 4000), b, encoded(Pong{a, 99, 100}), v4(2, 5000)},
      {"the other way", v4(2, 5000), a, encoded(Ping{b, 5}), v4(1, 4000)},
      {"audio for a browser", v4(1, 4000), browser, encoded(Audio{a, 7, 840, 5, payload}), BrowserConnection{browser}},
      {"pong for a browser", v4(2, 5000), browser, encoded(Pong{b, 1, 2}), BrowserConnection{browser}},
      {"spoofed sender", v4(1, 4000), b, encoded(Audio{b, 1, 120, 1, payload}), std::nullopt},
      {"spoofed third member", v4(1, 4000), b, encoded(Ping{unbound, 1}), std::nullopt},
      {"spoofed browser", v4(1, 4000), b, encoded(Ping{browser, 1}), std::nullopt},
      {"spoofed sender for a browser", v4(1, 4000), browser, encoded(Audio{b, 1, 1, 5, {}}), std::nullopt},
      {"sender id 0", v4(1, 4000), b, encoded(Pong{0, 1, 1}), std::nullopt},
      {"probe", v4(1, 4000), b, encoded(Probe{a}), std::nullopt},
      {"probe ack", v4(1, 4000), b, encoded(ProbeAck{a}), std::nullopt},
      {"register", v4(1, 4000), b, encoded(RelayRegister{1}), std::nullopt},
      {"nested forward", v4(1, 4000), b, encoded(RelayForward{b, encoded(Ping{a, 1})}), std::nullopt},
      {"audio one byte short", v4(1, 4000), b, without_last_byte(encoded(Audio{a, 1, 1, 1, {}})), std::nullopt},
      {"empty inner", v4(1, 4000), b, {}, std::nullopt},
      {"unbound source", v4(1, 4001), b, encoded(Ping{a, 1}), std::nullopt},
      {"unknown source address", v4(99, 4000), b, encoded(Ping{a, 1}), std::nullopt},
      {"target not bound", v4(1, 4000), unbound, encoded(Ping{a, 1}), std::nullopt},
      {"target in another room", v4(1, 4000), stranger, encoded(Ping{a, 1}), std::nullopt},
      {"browser in another room", v4(1, 4000), far_browser, encoded(Ping{a, 1}), std::nullopt},
      {"from another room", v4(4, 7000), a, encoded(Ping{stranger, 1}), std::nullopt},
      {"unknown target", v4(1, 4000), 999, encoded(Ping{a, 1}), std::nullopt},
      {"target 0", v4(1, 4000), 0, encoded(Ping{a, 1}), std::nullopt},
      {"target itself", v4(1, 4000), a, encoded(Ping{a, 1}), std::nullopt},
  };
  // route_forward returns an optional Destination, so a refusal and a wrong destination both fail
  // the same comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(registry.route_forward(c.source, c.target, c.inner), c.expected);
  }
}

// The binary WebSocket message of a browser member: a whole RelayForward packet.
std::vector<std::uint8_t> forward_message(PeerId target, const Packet& inner) {
  // The inner packet is encoded on its own first, so its bytes are what route_from_browser must
  // hand on unchanged.
  return encoded(RelayForward{target, encoded(inner)});
}

TEST(RoomsBridge, BrowserMessagesReachDesktopEndpointsAndBrowserConnectionsOfTheirRoomOnly) {
  // Tokens go in join order: only desktop (1) and stranger (5) bind; unbound keeps token 2 unused.
  Registry registry({16, false, 7001}, tokens_from({1, 2, 3, 4, 5, 6}));
  const PeerId desktop = registry.join(request("a", "jam")).id;
  const PeerId unbound = registry.join(request("b", "jam")).id;
  const PeerId browser = registry.join(request("w", "jam", "ws")).id;
  const PeerId other_browser = registry.join(request("v", "jam", "ws")).id;
  const PeerId stranger = registry.join(request("d", "other")).id;
  const PeerId far_browser = registry.join(request("x", "other", "ws")).id;
  ASSERT_TRUE(registry.bind_endpoint(1, v4(1, 4000)));
  ASSERT_TRUE(registry.bind_endpoint(5, v4(5, 5000)));
  // 480 bytes of the same value stand in as a pcm16 payload.
  std::vector<std::uint8_t> pcm(480, 0x7f);
  // 5 + 12 + payload bytes: the longest message a relayed datagram may be, and one byte more.
  const std::vector<std::uint8_t> longest(max_datagram_bytes - 17, 1);
  const std::vector<std::uint8_t> too_long(max_datagram_bytes - 16, 1);

  struct Case {
    const char* what;
    PeerId sender;
    std::vector<std::uint8_t> message;
    std::optional<Destination> expected;
  };
  // A browser's message must be a RelayForward whose inner packet names that browser as sender and
  // targets another member of its room, a bound desktop or a browser; anything else is refused.
  const std::vector<Case> cases = {
      {"pcm16 audio for a desktop", browser, forward_message(desktop, Audio{browser, 0, 0, 5, pcm}), v4(1, 4000)},
      {"ping for a desktop", browser, forward_message(desktop, Ping{browser, 12345}), v4(1, 4000)},
      {"pong for a desktop", browser, forward_message(desktop, Pong{browser, 1, 2}), v4(1, 4000)},
      {"audio for a browser", browser, forward_message(other_browser, Audio{browser, 9, 1080, 4, {}}),
       BrowserConnection{other_browser}},
      {"longest message", browser, forward_message(desktop, Audio{browser, 1, 1, 5, longest}), v4(1, 4000)},
      {"one byte too long", browser, forward_message(desktop, Audio{browser, 1, 1, 5, too_long}), std::nullopt},
      {"spoofed sender", browser, forward_message(desktop, Audio{other_browser, 1, 1, 5, pcm}), std::nullopt},
      {"speaking for the desktop", browser, forward_message(other_browser, Ping{desktop, 1}), std::nullopt},
      {"sender id 0", browser, forward_message(desktop, Ping{0, 1}), std::nullopt},
      {"desktop in another room", browser, forward_message(stranger, Ping{browser, 1}), std::nullopt},
      {"browser in another room", browser, forward_message(far_browser, Ping{browser, 1}), std::nullopt},
      {"from another room", far_browser, forward_message(desktop, Ping{far_browser, 1}), std::nullopt},
      {"desktop not bound", browser, forward_message(unbound, Ping{browser, 1}), std::nullopt},
      {"target itself", browser, forward_message(browser, Ping{browser, 1}), std::nullopt},
      {"unknown target", browser, forward_message(999, Ping{browser, 1}), std::nullopt},
      {"target 0", browser, forward_message(0, Ping{browser, 1}), std::nullopt},
      {"inner probe", browser, forward_message(desktop, Probe{browser}), std::nullopt},
      {"nested forward", browser, forward_message(desktop, RelayForward{desktop, encoded(Ping{browser, 1})}),
       std::nullopt},
      {"bare audio, no forward", browser, encoded(Audio{browser, 1, 1, 5, pcm}), std::nullopt},
      {"register", browser, encoded(RelayRegister{3}), std::nullopt},
      {"forward header one byte short", browser, {0x30, 1, 0, 0}, std::nullopt},
      {"empty message", browser, {}, std::nullopt},
      {"a desktop member on its WebSocket", desktop, forward_message(browser, Ping{desktop, 1}), std::nullopt},
      {"unknown sender", 999, forward_message(desktop, Ping{999, 1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto forward = registry.route_from_browser(c.sender, c.message);
    // Asserting presence first keeps the dereferences below from reading an empty optional.
    ASSERT_EQ(forward.has_value(), c.expected.has_value());
    if (!forward) continue;
    EXPECT_EQ(forward->to, *c.expected);
    // The inner packet passes on unchanged: the message less its five-byte forward header.
    EXPECT_EQ(std::vector<std::uint8_t>(forward->inner.begin(), forward->inner.end()),
              std::vector<std::uint8_t>(c.message.begin() + 5, c.message.end()));
  }
}

TEST(RoomsBridge, BrowsersNeitherBindNorHearOfEndpointsNorAreAnnounced) {
  // a gets token 1, the browser 2 and b 3, so binding with 2 tries the browser's token.
  Registry registry({16, false, 7001}, tokens_from({1, 2, 3}));
  const PeerId a = registry.join(request("a", "jam")).id;
  const PeerId browser = registry.join(request("w", "jam", "ws")).id;
  const PeerId b = registry.join(request("b", "jam")).id;
  ASSERT_TRUE(registry.bind_endpoint(1, v4(1, 4000)));

  // The browser's token binds nothing, so its member keeps no endpoint and none can speak for it.
  EXPECT_FALSE(registry.bind_endpoint(2, v4(2, 4000)));
  EXPECT_FALSE(registry.find(browser)->endpoint);
  EXPECT_FALSE(registry.route_forward(v4(2, 4000), a, encoded(Ping{browser, 1})));

  // b's binding reaches a and b only: the browser member neither hears nor is named.
  const auto b_bound = registry.bind_endpoint(3, v4(3, 4000));
  ASSERT_TRUE(b_bound);
  // Only the two desktop members hear of each other.
  EXPECT_EQ(recipients(b_bound->messages), (std::vector<PeerId>{a, b}));
  EXPECT_EQ(b_bound->messages[0].message, endpoint_message(b, v4(3, 4000)));
  EXPECT_EQ(b_bound->messages[1].message, endpoint_message(a, v4(1, 4000)));
}

// octet_count picks the family: 4 octets print dotted decimal, 16 print IPv6 text with a run of
// zero groups shortened, as "2001:db8::1" and the all-zero "::".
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
    // Only the first octet_count bytes are copied, so endpoint.octets must have room for all 16.
    std::copy(c.octets.begin(), c.octets.end(), endpoint.octets.begin());
    endpoint.octet_count = static_cast<std::uint8_t>(c.octets.size());
    EXPECT_EQ(address_text(endpoint), c.text);
  }
}

}  // namespace
}  // namespace ondara

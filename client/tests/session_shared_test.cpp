/*
 * Tests the state a session's workers share: the values a fresh SessionShared starts with, how the
 * configured reverb percent becomes a level, how log_line keeps lines whole, bounded and free of
 * control characters, and how peer snapshots keep records alive after the table drops or replaces
 * them. Every test builds its state through make_shared_state, which binds a UDP socket on an
 * ephemeral loopback port, and registers peers through add_peer.
 */
#include "core/session_shared.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ondara {
namespace {

// Port 0 lets the system pick a free port, so tests never collide; EXPECT is used rather than
// ASSERT because gtest's fatal assertions only work in functions returning void.
std::shared_ptr<SessionShared> make_shared_state(SessionConfig config = {}) {
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  EXPECT_TRUE(socket);
  return std::make_shared<SessionShared>(std::move(config), std::move(*socket));
}

// Assigning through table[id] replaces any peer already under that id; the returned pointer is the
// very one stored, so tests can compare identity with later snapshots.
std::shared_ptr<PeerInfo> add_peer(SessionShared& shared, std::uint32_t id, const std::string& name) {
  auto peer = *make_peer(id, name, "udp", shared.config.jitter_target_frames);
  shared.peers.with([&](PeerTable& table) { table[id] = peer; });
  return peer;
}

TEST(SessionShared, StartsWithTheDocumentedValues) {
  const auto shared = make_shared_state();
  EXPECT_EQ(shared->my_id.load(), 0u);
  EXPECT_EQ(shared->relay_token.load(), 0u);
  EXPECT_EQ(shared->send_level.load(), 1000u);
  EXPECT_TRUE(shared->running.load());
  EXPECT_FALSE(shared->joined.load());
  EXPECT_FALSE(shared->relay_addr.get().has_value());
}

// The level is the percent times ten, capped at 1000: 1 gives 10, 50 gives 500, and both 101 and
// 250 give 1000.
TEST(SessionShared, ReverbLevelFollowsTheConfiguredPercentCappedAt100) {
  const struct {
    std::uint32_t percent;
    std::uint32_t level;
  } cases[] = {{0, 0}, {1, 10}, {50, 500}, {100, 1000}, {101, 1000}, {250, 1000}};
  for (const auto& c : cases) {
    SessionConfig config;
    config.reverb_percent = c.percent;
    EXPECT_EQ(make_shared_state(config)->reverb_level.load(), c.level) << c.percent;
  }
}

// Four threads write 100 lines each, 400 in all; the ring must end exactly full, and each kept
// line must still begin with "thread ", so no line was cut or merged with another.
TEST(SessionShared, LogLinesFromManyThreadsAreKeptWholeAndBounded) {
  const auto shared = make_shared_state();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 100; ++i) log_line(*shared, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  shared->log.with([](const LogRing& log) {
    EXPECT_EQ(log.size(), LogRing::capacity);
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("thread ", 0), 0u);
  });
}

// Found by the signaling-frame fuzz target: a peer named "a\nb" made "peer joined: a" and
// "b#8 ..." two lines of the log and of the standard output.
TEST(SessionShared, ControlCharactersInALogLineBecomeQuestionMarks) {
  // Newline, carriage return, escape, tab, DEL and NUL each become one '?', while multibyte UTF-8
  // text passes unchanged; the third string is built with an explicit length of 14 so the embedded
  // NUL and the "end" after it are kept.
  const struct {
    std::string given;
    std::string logged;
  } cases[] = {
      {"peer joined: a\nb#8 (アプリ)", "peer joined: a?b#8 (アプリ)"},
      {"peer left: x\r\n#3", "peer left: x??#3"},
      {std::string("name\x1b[2J\t\x7f\0end", 14), "name?[2J???end"},
      {"민준 さくら ok", "민준 さくら ok"},
  };
  const auto shared = make_shared_state();
  for (const auto& c : cases) log_line(*shared, c.given);
  shared->log.with([&](const LogRing& log) {
    // One log line per call, kept in the order given.
    ASSERT_EQ(log.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(log.lines()[i], cases[i].logged) << i;
  });
}

// The snapshot holds shared ownership, so the weak_ptr expires only once the snapshot itself is
// cleared, not when the table entry is erased.
TEST(SessionShared, SnapshotKeepsARemovedPeerAliveUntilDropped) {
  const auto shared = make_shared_state();
  add_peer(*shared, 7, "alice");
  auto snapshot = peer_snapshot(*shared);
  std::weak_ptr<PeerInfo> watch = snapshot.front();

  shared->peers.with([](PeerTable& table) { table.erase(7); });
  EXPECT_EQ(find_peer(*shared, 7), nullptr);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(snapshot.front()->name.get(), "alice");

  snapshot.clear();
  EXPECT_TRUE(watch.expired());
}

// After id 3 is registered again, the table and fresh snapshots see only the new record, while the
// earlier snapshot still points at the first one.
TEST(SessionShared, ReplacingAPeerLeavesOneEntryAndOldSnapshotsKeepTheOldRecord) {
  const auto shared = make_shared_state();
  const auto old_peer = add_peer(*shared, 3, "old");
  const auto before = peer_snapshot(*shared);
  add_peer(*shared, 3, "new");

  const auto after = peer_snapshot(*shared);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front()->name.get(), "new");
  EXPECT_EQ(before.front(), old_peer);
  EXPECT_EQ(find_peer(*shared, 3)->name.get(), "new");
}

}  // namespace
}  // namespace ondara

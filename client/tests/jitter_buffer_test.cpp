#include "jitter/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondara {
namespace {

using namespace std::chrono_literals;
using Kind = JitterPull::Kind;

// Extended numbers of the first lap: the first frame ever inserted lands at 65536 + sequence.
constexpr std::uint64_t lap = 65536;

// A clock reading far from the epoch, so the first dry run may raise the target at once.
const JitterClock::time_point t0 = JitterClock::time_point{} + 1h;

// Codec byte 0, the sequence number and a marker, so every played frame tells where it came from.
std::vector<std::uint8_t> frame_for(std::uint16_t sequence, std::uint8_t marker = 0) {
  return {0, static_cast<std::uint8_t>(sequence & 0xff), static_cast<std::uint8_t>(sequence >> 8), marker};
}

std::optional<std::uint16_t> played_sequence(const JitterPull& pull) {
  if (pull.kind != Kind::frame || pull.frame.size() != 4) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(pull.frame[1] | (pull.frame[2] << 8));
}

void insert_all(JitterBuffer& buffer, const std::vector<std::uint16_t>& sequences) {
  for (const std::uint16_t sequence : sequences) {
    buffer.insert(sequence, frame_for(sequence));
  }
}

// Pulls until the buffer answers Empty and returns the sequence numbers of the frames played.
std::vector<std::uint16_t> drain(JitterBuffer& buffer, JitterClock::time_point now) {
  std::vector<std::uint16_t> played;
  for (JitterPull pull = buffer.pull(now); pull.kind != Kind::empty; pull = buffer.pull(now)) {
    if (const auto sequence = played_sequence(pull)) {
      played.push_back(*sequence);
    }
  }
  return played;
}

// Sends consecutive frames, topping the buffer up before a pull so that a given number of
// frames stays held after it.
struct Feeder {
  std::uint16_t sequence = 0;

  // Counts the inserts up front, so a buffer that swallows frames fails the test instead of hanging it.
  void top_up(JitterBuffer& buffer, std::uint64_t held_after_pull) {
    const std::uint64_t held = buffer.held();
    for (std::uint64_t i = held; i < held_after_pull + 1; ++i) {
      buffer.insert(sequence, frame_for(sequence));
      ++sequence;
    }
  }
};

// Plays two frames and runs dry at t0, which raises the target from 2 to 3.
void run_dry_once(JitterBuffer& buffer, Feeder& feeder) {
  feeder.top_up(buffer, 1);
  ASSERT_EQ(buffer.pull(t0).kind, Kind::frame);
  ASSERT_EQ(buffer.pull(t0).kind, Kind::frame);
  ASSERT_EQ(buffer.pull(t0).kind, Kind::empty);
  ASSERT_EQ(buffer.target(), 3u);
}

TEST(JitterBufferTest, ConstructionTakesTheConfiguredTargetAsMinimum) {
  struct Case {
    std::uint64_t configured;
    std::uint64_t target;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {60, 60}, {61, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE("configured " + std::to_string(c.configured));
    const JitterBuffer buffer(c.configured, t0);
    EXPECT_EQ(buffer.target(), c.target);
    EXPECT_EQ(buffer.min_target(), c.target);
    EXPECT_EQ(buffer.held(), 0u);
    EXPECT_FALSE(buffer.next().has_value());
  }
}

TEST(JitterBufferTest, WaitsForTargetThenPlaysFromLowestSequence) {
  struct Case {
    const char* name;
    std::uint64_t target;
    std::vector<std::uint16_t> arrivals;
    std::uint64_t first_extended;
    std::vector<std::uint16_t> played;
  };
  const Case cases[] = {
      {"in order", 2, {10, 11}, lap + 10, {10, 11}},
      {"lowest arrives second", 2, {11, 10}, lap + 10, {10, 11}},
      {"65535 then 0", 2, {65535, 0}, lap + 65535, {65535, 0}},
      {"0 arrives before 65535", 2, {0, 65535}, lap - 1, {65535, 0}},
      {"target 3 shuffled", 3, {7, 5, 6}, lap + 5, {5, 6, 7}},
      {"target 1", 1, {4}, lap + 4, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(c.target, t0);
    EXPECT_EQ(buffer.pull(t0).kind, Kind::empty);
    for (std::size_t i = 0; i + 1 < c.arrivals.size(); ++i) {
      buffer.insert(c.arrivals[i], frame_for(c.arrivals[i]));
      EXPECT_EQ(buffer.pull(t0).kind, Kind::empty);
    }
    EXPECT_FALSE(buffer.next().has_value());
    buffer.insert(c.arrivals.back(), frame_for(c.arrivals.back()));
    const JitterPull first = buffer.pull(t0);
    ASSERT_EQ(first.kind, Kind::frame);
    EXPECT_EQ(buffer.next(), c.first_extended + 1);
    std::vector<std::uint16_t> played{*played_sequence(first)};
    for (const std::uint16_t sequence : drain(buffer, t0)) {
      played.push_back(sequence);
    }
    EXPECT_EQ(played, c.played);
    EXPECT_EQ(buffer.underruns(), 1u);
    EXPECT_EQ(buffer.concealed(), 0u);
  }
}

TEST(JitterBufferTest, ExtendedNumbersKeepCountingAcrossWraps) {
  JitterBuffer buffer(2, t0);
  Feeder feeder{65000};
  const std::uint64_t pulls = 140000;
  for (std::uint64_t i = 0; i < pulls; ++i) {
    feeder.top_up(buffer, 2);
    const JitterPull pull = buffer.pull(t0);
    ASSERT_EQ(pull.kind, Kind::frame) << "pull " << i;
  }
  EXPECT_EQ(buffer.next(), lap + 65000 + pulls);
  EXPECT_EQ(buffer.concealed(), 0u);
  EXPECT_EQ(buffer.late(), 0u);
}

TEST(JitterBufferTest, FrameWhoseTurnPassedIsCountedLateAndNeverPlayed) {
  struct Case {
    const char* name;
    std::uint16_t sequence;
    std::uint64_t late;
    std::vector<std::uint16_t> played;
  };
  // 100 and 101 have been played, so 102 is due.
  const Case cases[] = {
      {"just played", 101, 1, {102}},
      {"played earlier", 100, 1, {102}},
      {"far behind", 60000, 1, {102}},
      {"due now", 102, 0, {102}},
      {"after the due one", 103, 0, {102, 103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    insert_all(buffer, {100, 101, 102});
    ASSERT_EQ(played_sequence(buffer.pull(t0)), 100);
    ASSERT_EQ(played_sequence(buffer.pull(t0)), 101);
    buffer.insert(c.sequence, frame_for(c.sequence));
    EXPECT_EQ(buffer.late(), c.late);
    EXPECT_EQ(buffer.received(), 4 - c.late);
    EXPECT_EQ(drain(buffer, t0), c.played);
  }
}

TEST(JitterBufferTest, GapWithLaterFramesHeldIsReportedLost) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> arrivals;
    std::vector<Kind> kinds;
    std::uint64_t concealed;
  };
  const Case cases[] = {
      {"one missing", {10, 11, 13}, {Kind::frame, Kind::frame, Kind::lost, Kind::frame, Kind::empty}, 1},
      {"three missing", {10, 11, 15},
       {Kind::frame, Kind::frame, Kind::lost, Kind::lost, Kind::lost, Kind::frame, Kind::empty}, 3},
      {"missing right after the start", {10, 12}, {Kind::frame, Kind::lost, Kind::frame, Kind::empty}, 1},
      {"nothing missing", {10, 11, 12}, {Kind::frame, Kind::frame, Kind::frame, Kind::empty}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    insert_all(buffer, c.arrivals);
    std::vector<Kind> kinds;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      kinds.push_back(buffer.pull(t0).kind);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(buffer.concealed(), c.concealed);
    EXPECT_EQ(buffer.underruns(), 1u);
  }
}

TEST(JitterBufferTest, FrameAfterLossIsTheNextOneAndTheMissingOneIsLate) {
  JitterBuffer buffer(2, t0);
  insert_all(buffer, {10, 11, 13});
  ASSERT_EQ(played_sequence(buffer.pull(t0)), 10);
  ASSERT_EQ(played_sequence(buffer.pull(t0)), 11);
  EXPECT_EQ(buffer.pull(t0).kind, Kind::lost);
  EXPECT_EQ(buffer.concealed(), 1u);
  EXPECT_EQ(buffer.next(), lap + 13);
  buffer.insert(12, frame_for(12));
  EXPECT_EQ(buffer.late(), 1u);
  EXPECT_EQ(played_sequence(buffer.pull(t0)), 13);
}

TEST(JitterBufferTest, FarBehindJumpsToTargetBeforeNewest) {
  struct Case {
    const char* name;
    std::uint16_t first;
    std::uint16_t last;
    Kind kind;
    std::optional<std::uint16_t> played;
    std::uint64_t next;
    std::uint64_t held;
    std::uint64_t concealed;
  };
  // Target 2 with 100 due: only a lag of more than 10 frames to the newest makes the jump.
  const Case cases[] = {
      {"newest 14 ahead", 105, 114, Kind::frame, 112, lap + 113, 2, 0},
      {"newest 11 ahead", 102, 111, Kind::frame, 109, lap + 110, 2, 0},
      {"newest 10 ahead", 101, 110, Kind::lost, std::nullopt, lap + 101, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    insert_all(buffer, {98, 99});
    ASSERT_EQ(played_sequence(buffer.pull(t0)), 98);
    ASSERT_EQ(played_sequence(buffer.pull(t0)), 99);
    ASSERT_EQ(buffer.next(), lap + 100);
    for (std::uint16_t sequence = c.first; sequence <= c.last; ++sequence) {
      buffer.insert(sequence, frame_for(sequence));
    }
    const JitterPull pull = buffer.pull(t0);
    EXPECT_EQ(pull.kind, c.kind);
    EXPECT_EQ(played_sequence(pull), c.played);
    EXPECT_EQ(buffer.next(), c.next);
    EXPECT_EQ(buffer.held(), c.held);
    EXPECT_EQ(buffer.concealed(), c.concealed);
    EXPECT_EQ(buffer.late(), 0u);
  }
}

TEST(JitterBufferTest, RunningDryRaisesTargetAtMostOncePer500ms) {
  struct Case {
    const char* name;
    JitterClock::duration between_dry_runs;
    std::uint64_t target;
  };
  const Case cases[] = {
      {"same instant", 0ns, 3},
      {"499 ms later", 499ms, 3},
      {"exactly 500 ms later", 500ms, 3},
      {"500 ms and 1 ns later", 500ms + 1ns, 4},
      {"2 s later", 2s, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    Feeder feeder;
    run_dry_once(buffer, feeder);
    const JitterClock::time_point later = t0 + c.between_dry_runs;
    feeder.top_up(buffer, 2);
    EXPECT_EQ(drain(buffer, later).size(), 3u);
    EXPECT_EQ(buffer.underruns(), 2u);
    EXPECT_EQ(buffer.target(), c.target);
    EXPECT_EQ(buffer.min_target(), 2u);
  }
}

TEST(JitterBufferTest, RaiseStopsAtSixtyFramesButUnderrunStillCounts) {
  struct Case {
    std::uint64_t configured;
    std::uint64_t target;
  };
  const Case cases[] = {{59, 60}, {60, 60}, {61, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE("configured " + std::to_string(c.configured));
    JitterBuffer buffer(c.configured, t0);
    Feeder feeder;
    feeder.top_up(buffer, c.configured - 1);
    EXPECT_EQ(drain(buffer, t0).size(), c.configured);
    EXPECT_EQ(buffer.underruns(), 1u);
    EXPECT_EQ(buffer.target(), c.target);
  }
}

TEST(JitterBufferTest, FirstRaiseWaitsWhileTheClockIsYoungerThanTenSeconds) {
  struct Case {
    const char* name;
    JitterClock::duration created_at;
    JitterClock::duration dry_after;
    std::uint64_t target;
  };
  const Case cases[] = {
      {"old clock, at once", 1h, 0ns, 2},
      {"clock exactly 10 s old, at once", 10s, 0ns, 2},
      {"clock 1 ns younger than 10 s, at once", 10s - 1ns, 0ns, 1},
      {"young clock, 500 ms later", 3s, 500ms, 1},
      {"young clock, 500 ms and 1 ns later", 3s, 500ms + 1ns, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JitterClock::time_point created = JitterClock::time_point{} + c.created_at;
    JitterBuffer buffer(1, created);
    buffer.insert(0, frame_for(0));
    EXPECT_EQ(drain(buffer, created + c.dry_after).size(), 1u);
    EXPECT_EQ(buffer.underruns(), 1u);
    EXPECT_EQ(buffer.target(), c.target);
  }
}

TEST(JitterBufferTest, EmptyPullsWhileRefillingChangeNothing) {
  JitterBuffer buffer(2, t0);
  Feeder feeder;
  run_dry_once(buffer, feeder);
  feeder.top_up(buffer, 1);  // two frames, one short of the raised target
  for (JitterClock::duration later = 0s; later <= 10s; later += 250ms) {
    EXPECT_EQ(buffer.pull(t0 + later).kind, Kind::empty);
  }
  EXPECT_FALSE(buffer.next().has_value());
  EXPECT_EQ(buffer.underruns(), 1u);
  EXPECT_EQ(buffer.target(), 3u);
  EXPECT_EQ(buffer.concealed(), 0u);
  EXPECT_EQ(buffer.held(), 2u);
}

TEST(JitterBufferTest, RefillCountsTheGapSinceTheStallAsConcealed) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> refill;
    std::uint64_t concealed;
    std::uint16_t first_played;
  };
  // The buffer stalls with 500 due and a raised target of 3.
  const Case cases[] = {
      {"smallest 504", {504, 505, 506}, 4, 504},
      {"smallest 501", {501, 502, 503}, 1, 501},
      {"smallest is the stall point", {500, 501, 502}, 0, 500},
      {"smallest below the stall point", {497, 504, 505}, 0, 497},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    insert_all(buffer, {498, 499});
    ASSERT_EQ(drain(buffer, t0).size(), 2u);
    ASSERT_EQ(buffer.target(), 3u);
    insert_all(buffer, c.refill);
    EXPECT_EQ(buffer.late(), 0u);
    const JitterPull pull = buffer.pull(t0 + 1s);
    EXPECT_EQ(played_sequence(pull), c.first_played);
    EXPECT_EQ(buffer.next(), lap + c.first_played + 1);
    EXPECT_EQ(buffer.concealed(), c.concealed);
  }
}

TEST(JitterBufferTest, CleanWindowLowersTargetAndSkipsOneFrame) {
  struct Case {
    const char* name;
    std::uint64_t spare;          // frames held after each pull
    int dip_pulls;                // pulls without top-up halfway, each leaving one frame fewer
    bool lose_one;                // one sequence number never sent halfway
    JitterClock::duration window;  // time from the window's start to its last pull
    bool lowered;
  };
  const Case cases[] = {
      {"three spare for 5 s", 3, 0, false, 5s, true},
      {"two spare for 5 s", 2, 0, false, 5s, true},
      {"dips once to two spare", 3, 1, false, 5s, true},
      {"dips once to one spare", 3, 2, false, 5s, false},
      {"one frame lost", 3, 0, true, 5s, false},
      {"window 1 ns short of 5 s", 3, 0, false, 5s - 1ns, false},
  };
  constexpr int pulls = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(2, t0);
    Feeder feeder;
    run_dry_once(buffer, feeder);
    // The first pull after 5 s closes the window that held the dry run, without lowering.
    const JitterClock::time_point start = t0 + 5s;
    feeder.top_up(buffer, c.spare);
    ASSERT_EQ(buffer.pull(start).kind, Kind::frame);
    ASSERT_EQ(buffer.target(), 3u);
    for (int i = 1; i < pulls; ++i) {
      const bool dipping = i >= pulls / 2 && i < pulls / 2 + c.dip_pulls;
      if (c.lose_one && i == pulls / 2) {
        ++feeder.sequence;
      }
      if (!dipping) {
        feeder.top_up(buffer, c.spare);
      }
      ASSERT_NE(buffer.pull(start + c.window * i / pulls).kind, Kind::empty) << "pull " << i;
      ASSERT_EQ(buffer.target(), 3u) << "pull " << i;
    }
    feeder.top_up(buffer, c.spare);
    const std::uint64_t due = *buffer.next();
    const std::uint64_t concealed = buffer.concealed();
    const JitterPull last = buffer.pull(start + c.window);
    ASSERT_EQ(last.kind, Kind::frame);
    EXPECT_EQ(buffer.target(), c.lowered ? 2u : 3u);
    EXPECT_EQ(buffer.next(), due + (c.lowered ? 2 : 1));
    EXPECT_EQ(buffer.held(), c.spare - (c.lowered ? 1 : 0));
    EXPECT_EQ(buffer.concealed(), concealed);
    const std::uint16_t after = static_cast<std::uint16_t>(*played_sequence(last) + (c.lowered ? 2 : 1));
    EXPECT_EQ(played_sequence(buffer.pull(start + c.window)), after);
  }
}

TEST(JitterBufferTest, CleanWindowNeverLowersBelowTheConfiguredTarget) {
  JitterBuffer buffer(2, t0);
  Feeder feeder;
  for (JitterClock::duration later = 0s; later <= 12s; later += 10ms) {
    feeder.top_up(buffer, 4);
    ASSERT_EQ(buffer.pull(t0 + later).kind, Kind::frame);
  }
  EXPECT_EQ(buffer.target(), 2u);
  EXPECT_EQ(buffer.held(), 4u);
  EXPECT_EQ(buffer.next(), lap + feeder.sequence - 4);
}

// A link that was jittery leaves the buffer fuller than its target once it is clean again (the
// frames now arrive earlier than they used to). At the minimum target, each clean window with two
// spare frames still skips one, until one spare frame is left at the worst pull.
TEST(JitterBufferTest, SurplusFillDrainsOneFramePerCleanWindowAtTheMinimumTarget) {
  JitterBuffer buffer(2, t0);
  std::uint16_t sequence = 0;
  for (; sequence < 5; ++sequence) {
    buffer.insert(sequence, frame_for(sequence));
  }
  // One frame arrives per frame played, 2.5 ms apart, so only the skips change the fill.
  std::vector<std::uint64_t> held_at_second;
  std::uint64_t skipped = 0;
  std::uint16_t expected = 0;
  for (int i = 0; i < 12000; ++i) {
    const JitterClock::time_point now = t0 + i * 2500us;
    const JitterPull pull = buffer.pull(now);
    ASSERT_EQ(pull.kind, Kind::frame) << "pull " << i;
    skipped += *played_sequence(pull) - expected;
    expected = static_cast<std::uint16_t>(*played_sequence(pull) + 1);
    buffer.insert(sequence, frame_for(sequence));
    ++sequence;
    if (i % 400 == 399) {
      held_at_second.push_back(buffer.held());
    }
  }
  // Held after the insert just before each whole second of the 30: one frame fewer once the
  // windows close at 5, 10 and 15 s, then steady with one spare frame after every pull.
  std::vector<std::uint64_t> expected_held;
  for (int second = 1; second <= 30; ++second) {
    expected_held.push_back(second <= 5 ? 5 : second <= 10 ? 4 : second <= 15 ? 3 : 2);
  }
  EXPECT_EQ(held_at_second, expected_held);
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(buffer.target(), 2u);
  EXPECT_EQ(buffer.concealed(), 0u);
  EXPECT_EQ(buffer.underruns(), 0u);
}

TEST(JitterBufferTest, InsertKeepsAtMostEightFramesAboveTarget) {
  struct Case {
    std::uint64_t target;
    std::uint16_t inserted;
    std::uint64_t held;
    std::uint16_t first_played;
  };
  const Case cases[] = {{2, 9, 9, 0}, {2, 10, 10, 0}, {2, 11, 10, 1}, {2, 30, 10, 20}, {5, 30, 13, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target) + ", inserted " + std::to_string(c.inserted));
    JitterBuffer buffer(c.target, t0);
    for (std::uint16_t sequence = 0; sequence < c.inserted; ++sequence) {
      buffer.insert(sequence, frame_for(sequence));
      EXPECT_LE(buffer.held(), c.target + 8);
    }
    EXPECT_EQ(buffer.held(), c.held);
    EXPECT_EQ(buffer.received(), c.inserted);
    EXPECT_EQ(played_sequence(buffer.pull(t0)), c.first_played);
  }
}

// While playing, a frame that surplus pushes out is skipped, not concealed. Otherwise a fill that
// sits at the ceiling (frames arrive as fast as they are played, after a burst) conceals one frame
// for every frame too many, never has a clean window, and never comes down.
TEST(JitterBufferTest, FramesPushedOutWhilePlayingAreSkippedNotConcealed) {
  JitterBuffer buffer(2, t0);
  insert_all(buffer, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(played_sequence(buffer.pull(t0)), 0);
  insert_all(buffer, {10, 11});  // 11 frames held for a ceiling of 10: frame 1 goes
  EXPECT_EQ(buffer.held(), 10u);
  EXPECT_EQ(buffer.next(), lap + 2);
  std::uint16_t sequence = 12;
  for (int i = 0; i < 100; ++i) {
    // Two arrivals per pull every tenth time, one otherwise: the fill keeps hitting the ceiling.
    const JitterPull pull = buffer.pull(t0 + i * 2500us);
    ASSERT_EQ(pull.kind, Kind::frame) << "pull " << i;
    for (int n = i % 10 == 0 ? 2 : 1; n > 0; --n) {
      buffer.insert(sequence, frame_for(sequence));
      ++sequence;
    }
    EXPECT_LE(buffer.held(), 10u);
  }
  EXPECT_EQ(buffer.concealed(), 0u);
  EXPECT_EQ(buffer.underruns(), 0u);
}

TEST(JitterBufferTest, DuplicateReplacesTheHeldFrame) {
  JitterBuffer buffer(2, t0);
  buffer.insert(7, frame_for(7, 1));
  buffer.insert(7, frame_for(7, 2));
  EXPECT_EQ(buffer.held(), 1u);
  EXPECT_EQ(buffer.pull(t0).kind, Kind::empty);
  buffer.insert(8, frame_for(8));
  EXPECT_EQ(buffer.received(), 3u);
  const JitterPull pull = buffer.pull(t0);
  EXPECT_EQ(pull.frame, frame_for(7, 2));
  EXPECT_EQ(played_sequence(buffer.pull(t0)), 8);
  EXPECT_EQ(buffer.pull(t0).kind, Kind::empty);
}

TEST(JitterBufferTest, PullWithoutTimeReadsTheClock) {
  JitterBuffer buffer(2);
  EXPECT_EQ(buffer.pull().kind, Kind::empty);
  insert_all(buffer, {3, 4});
  EXPECT_EQ(played_sequence(buffer.pull()), 3);
  EXPECT_EQ(played_sequence(buffer.pull()), 4);
  EXPECT_EQ(buffer.pull().kind, Kind::empty);
  EXPECT_EQ(buffer.underruns(), 1u);
}

}  // namespace
}  // namespace ondara

#include "server_stats.h"

#include <gtest/gtest.h>

namespace ondara {
namespace {

TEST(ServerStats, TheLineNamesEveryCountAndLeavesOutAnUnknownMemorySize) {
  const RegistryCounts registry{2, 7, 5};
  const RelayCounters relay{1000, 20, 3, 4, 1};
  const SignalingCounters signaling{6, 30, 2};
  EXPECT_EQ(stats_line(registry, relay, signaling, 5120),
            "stats rooms=2 members=7 bindings=5 connections=6 forwarded=1000 to_browser=20 from_browser=30 "
            "browser_dropped=2 dropped=3 send_failed=4 expired=1 rss_kib=5120");
  EXPECT_EQ(stats_line({}, {}, {}, std::nullopt),
            "stats rooms=0 members=0 bindings=0 connections=0 forwarded=0 to_browser=0 from_browser=0 "
            "browser_dropped=0 dropped=0 send_failed=0 expired=0");
}

TEST(ServerStats, ResidentMemoryIsReadFromTheSystem) {
  const auto kib = resident_kib();
  ASSERT_TRUE(kib);
  // Any running program holds at least a few hundred KiB and, this one, far less than a GiB.
  EXPECT_GT(*kib, 100u);
  EXPECT_LT(*kib, 1024u * 1024u);
}

}  // namespace
}  // namespace ondara

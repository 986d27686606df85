/*
 * Pushes 201 numbered lines into a LogRing and checks that it holds at most 200, dropping only the
 * oldest, while the rest stay in arrival order.
 */
#include "core/log_ring.h"

#include <gtest/gtest.h>

namespace ondara {
namespace {

TEST(LogRing, KeepsTheNewest200InOrderOfArrival) {
  LogRing ring;
  for (int i = 1; i <= 200; ++i) ring.push("line " + std::to_string(i));
  EXPECT_EQ(ring.size(), 200u);
  EXPECT_EQ(ring.lines().front(), "line 1");

  ring.push("line 201");
  ASSERT_EQ(ring.size(), 200u);
  EXPECT_EQ(ring.lines().front(), "line 2");
  EXPECT_EQ(ring.lines().back(), "line 201");
  for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring.lines()[i], "line " + std::to_string(i + 2));
}

}  // namespace
}  // namespace ondara

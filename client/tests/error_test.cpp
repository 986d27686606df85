/*
 * Tests an error's joined text and Result's value-or-error states.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace ondara {
namespace {

TEST(Error, ShowsTheMessageThenEveryCause) {
  EXPECT_EQ(make_error("no default input device").text(), "no default input device");
  const Error inner{"bind", {"Address already in use"}};
  const Error outer = wrap_error("bind udp", inner);
  EXPECT_EQ(outer.message, "bind udp");
  // text() puts the outer message first, then the inner message, then its cause, each joined by ":
  // ".
  EXPECT_EQ(outer.text(), "bind udp: bind: Address already in use");
}

TEST(Error, ResultHoldsAValueOrAnError) {
  Result<int> good = 5;
  Result<int> bad = make_error("broken");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "broken");
}

}  // namespace
}  // namespace ondara

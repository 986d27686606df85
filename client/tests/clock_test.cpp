/*
 * Checks that clock_us reads under one second (1,000,000 µs) at first, and that four threads
 * reading it 100,000 times each never see a value go backwards.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ondara {
namespace {

TEST(Clock, StartsNearZeroAndNeverDecreasesAcrossThreads) {
  const std::uint64_t first = clock_us();
  EXPECT_LT(first, 1'000'000u);  // the origin is the first reading in this process

  std::vector<std::thread> threads;
  // Atomic because any of the four threads may set it; each thread compares only its own
  // consecutive readings.
  std::atomic<bool> decreased{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t last = clock_us();
      for (int i = 0; i < 100000; ++i) {
        const std::uint64_t now = clock_us();
        if (now < last) decreased = true;
        last = now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(decreased);
  EXPECT_GE(clock_us(), first);
}

}  // namespace
}  // namespace ondara

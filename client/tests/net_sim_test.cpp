/*
 * Tests NetSim, which holds offered datagrams for a delay plus a random jitter, drops a share set
 * by loss, and hands them back through take_due once due. The shared run helper offers numbered
 * datagrams at a fixed spacing and polls every 100 us. It records when each one went in and came
 * out, so the tests can check drop counts, hold times, reordering, the end of the duration and
 * seed determinism. offer returns false while the simulation takes the datagram and true once it
 * has ended, meaning the caller handles it at once.
 */
#include "core/net_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ondara {
namespace {

// Sender address given to every offer; run checks each released datagram still carries it.
const SocketAddress source = SocketAddress::v4(127, 0, 0, 1, 4000);
constexpr std::uint64_t start_us = 1'000'000;

// A datagram that carries its own number, so the order of release can be read back.
std::vector<std::uint8_t> numbered(std::uint32_t n) {
  // Three bytes, lowest first: 300 (0x12C) becomes {0x2C, 0x01, 0x00}, and number_of puts them
  // back together.
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
}
std::uint32_t number_of(const HeldDatagram& d) { return d.bytes[0] | d.bytes[1] << 8 | d.bytes[2] << 16; }

struct Released {
  std::uint32_t number;
  std::uint64_t offered_us;
  std::uint64_t released_us;
};

// Offers `count` datagrams one every `spacing_us`, polling take_due every 100 us meanwhile and
// until everything is out; returns what came out, in release order.
std::vector<Released> run(NetSim& sim, std::uint32_t count, std::uint64_t spacing_us) {
  std::vector<std::uint64_t> offered(count);
  std::vector<Released> released;
  std::uint32_t next = 0;
  // The loop keeps polling after the last offer until held() reaches zero, so every surviving
  // datagram is collected.
  for (std::uint64_t now = start_us; next < count || sim.held() > 0; now += 100) {
    // At each tick every due datagram is taken before the next offer is considered.
    while (auto due = sim.take_due(now)) {
      const std::uint32_t n = number_of(*due);
      EXPECT_EQ(due->source, source);
      // Numbers run from 0 to count-1, so they index offered directly.
      released.push_back({n, offered[n], now});
    }
    // Each offer happens at the first poll at or after its planned time; with a spacing that is a
    // multiple of 100 us this is exact.
    if (next < count && now >= start_us + next * spacing_us) {
      offered[next] = now;
      EXPECT_FALSE(sim.offer(numbered(next), source, now)) << "taken by the simulation while it is active";
      ++next;
    }
  }
  return released;
}

TEST(NetSim, DropsAboutTheGivenShareAndKeepsTheRest) {
  const struct {
    double loss;
    std::uint64_t min_dropped, max_dropped;  // of 10000
  } cases[] = {{0.0, 0, 0}, {0.01, 60, 140}, {0.05, 420, 580}, {0.5, 4800, 5200}, {1.0, 10000, 10000}};
  for (const auto& c : cases) {
    NetSim sim({.loss = c.loss, .seed = 3}, start_us);
    const auto released = run(sim, 10000, 250);
    EXPECT_GE(sim.dropped(), c.min_dropped) << c.loss;
    EXPECT_LE(sim.dropped(), c.max_dropped) << c.loss;
    // Every offered datagram is either released or dropped, never both and never neither.
    EXPECT_EQ(released.size() + sim.dropped(), 10000u) << c.loss;
  }
}

TEST(NetSim, HoldsForTheDelayPlusAJitterSpreadOverItsWholeRange) {
  NetSim sim({.delay_ms = 5, .jitter_ms = 3, .seed = 11}, start_us);
  const auto released = run(sim, 2000, 2500);
  ASSERT_EQ(released.size(), 2000u);
  std::uint64_t shortest = UINT64_MAX, longest = 0;
  for (const auto& r : released) {
    const std::uint64_t held = r.released_us - r.offered_us;
    shortest = std::min(shortest, held);
    longest = std::max(longest, held);
  }
  // Released at the first 100 us poll at or after the due time.
  EXPECT_GE(shortest, 5000u);
  // At least the 5 ms delay, and a hold under 5.2 ms shows jitter reaching near zero.
  EXPECT_LT(shortest, 5200u);
  // Delay plus full jitter is 8000 us, plus at most one 100 us poll step.
  EXPECT_LE(longest, 8100u);
  EXPECT_GT(longest, 7800u);
}

TEST(NetSim, JitterLargerThanTheSpacingReordersAndAFixedDelayDoesNot) {
  const struct {
    std::uint32_t jitter_ms;
    bool reordered;
  } cases[] = {{0, false}, {10, true}};
  for (const auto& c : cases) {
    NetSim sim({.delay_ms = 2, .jitter_ms = c.jitter_ms, .seed = 5}, start_us);
    // With a 2.5 ms spacing, a fixed 2 ms delay keeps the order, while a 10 ms jitter lets a later
    // datagram overtake an earlier one.
    const auto released = run(sim, 400, 2500);
    ASSERT_EQ(released.size(), 400u);
    const bool in_order = std::is_sorted(released.begin(), released.end(),
                                         [](const Released& a, const Released& b) { return a.number < b.number; });
    EXPECT_EQ(!in_order, c.reordered) << c.jitter_ms;
  }
}

TEST(NetSim, DatagramsDueTogetherComeOutInTheOrderOffered) {
  NetSim sim({.delay_ms = 1}, start_us);
  for (std::uint32_t n = 0; n < 5; ++n) EXPECT_FALSE(sim.offer(numbered(n), source, start_us));
  // All five were offered at the same instant, so all are due 1 ms later.
  EXPECT_EQ(sim.next_due_us(), start_us + 1000);
  EXPECT_FALSE(sim.take_due(start_us + 999).has_value());
  // Datagrams with equal due times come out first in, first out.
  for (std::uint32_t n = 0; n < 5; ++n) EXPECT_EQ(number_of(sim.take_due(start_us + 1000).value()), n);
  EXPECT_FALSE(sim.next_due_us().has_value());
}

TEST(NetSim, EndsAfterItsDurationButStillReleasesWhatItHolds) {
  NetSim sim({.loss = 0.0, .delay_ms = 50, .duration_s = 2.0}, start_us);
  // A duration of 2 s is 2,000,000 us after start_us, so the last active microsecond is 1,999,999.
  EXPECT_TRUE(sim.active(start_us + 1'999'999));
  EXPECT_FALSE(sim.offer(numbered(1), source, start_us + 1'999'999));
  EXPECT_FALSE(sim.active(start_us + 2'000'000));
  // Once inactive, the datagram is not held; held() stays at 1 from the earlier offer.
  EXPECT_TRUE(sim.offer(numbered(2), source, start_us + 2'000'000)) << "handled at once";
  EXPECT_EQ(sim.held(), 1u);
  // Offered at 1,999,999 with a 50 ms delay, it is due at 2,049,999 even though the simulation has
  // ended.
  EXPECT_EQ(number_of(sim.take_due(start_us + 2'049'999).value()), 1u);
}

TEST(NetSim, TheSeedFixesTheDropsAndHolds) {
  const auto pattern = [](std::uint64_t seed) {
    NetSim sim({.loss = 0.3, .delay_ms = 1, .jitter_ms = 20, .seed = seed}, start_us);
    std::vector<std::uint32_t> order;
    for (const auto& r : run(sim, 300, 1000)) order.push_back(r.number);
    return order;
  };
  // The same seed gives the same drops and release order; another seed gives a different pattern.
  EXPECT_EQ(pattern(42), pattern(42));
  EXPECT_NE(pattern(42), pattern(43));
}

}  // namespace
}  // namespace ondara

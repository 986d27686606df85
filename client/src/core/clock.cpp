#include "core/clock.h"

#include <chrono>

namespace ondara {

std::uint64_t clock_us() {
  using Clock = std::chrono::steady_clock;
  // A function-local static gives a thread-safe, set-once origin on first use.
  static const Clock::time_point origin = Clock::now();
  const auto elapsed = Clock::now() - origin;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace ondara

// The transport clock: process-wide, monotonic, in microseconds.
#pragma once

#include <cstdint>

namespace ondara {

// Microseconds since the first call in this process (from any thread, any session). Never
// decreases. Ping times, round-trip times and the direct-path silence test use only this clock.
// Any thread; callback-safe (no lock, no allocation after the first call).
std::uint64_t clock_us();

}  // namespace ondara

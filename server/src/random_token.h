// Relay tokens: 64-bit values from the operating system's cryptographic random source. A token
// is the only proof a UDP sender has that it is the member it claims to be, so it must not be
// guessable.
#pragma once

#include <cstdint>

namespace ondara {

// 64 random bits from getrandom(2). Blocks only before the kernel's pool is first seeded;
// aborts the process when no random source works at all. Any thread.
std::uint64_t random_token();

}  // namespace ondara

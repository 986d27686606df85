#include "random_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ondara {

std::uint64_t random_token() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(out + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Predictable tokens would let anyone speak for any member: better not to run.
      std::fputs("ondara-server: no cryptographic random source\n", stderr);
      std::abort();
    }
  }
  return value;
}

}  // namespace ondara

/*
 * Supplies the default server address from a build-time host name, and room names drawn from the
 * clock.
 */
#include "core/session_config.h"

#include <chrono>
#include <cstdio>

#ifndef ONDARA_SERVER_HOST
#define ONDARA_SERVER_HOST "localhost"
#endif

namespace ondara {

std::string default_server_address() { return std::string(ONDARA_SERVER_HOST) + ":80"; }

std::string generate_room_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long number = 0;
  if (since_epoch.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Keeps the last six digits of the sub-second part: 123456789 ns gives 456789, so
    // "room-456789".
    number = (nanos % 1000000000LL) % 1000000LL;
  }
  char text[16];
  std::snprintf(text, sizeof text, "room-%06lld", number);
  return text;
}

}  // namespace ondara

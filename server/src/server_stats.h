// The server's statistics line: what it holds (rooms, members, relay bindings, connections) and
// what it has done since it started (forwarded and dropped datagrams, bridged packets), printed
// on request every few seconds so that an operator, a benchmark or a test can follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay.h"
#include "rooms.h"
#include "signaling_server.h"

namespace ondara {

// "stats rooms=R members=M bindings=B connections=C forwarded=F to_browser=T from_browser=W
// browser_dropped=D dropped=X send_failed=S expired=E rss_kib=K": one line, no newline; the
// counts of datagrams and packets are totals since the start. rss_kib is left out when unknown.
std::string stats_line(const RegistryCounts& registry, const RelayCounters& relay, const SignalingCounters& signaling,
                       std::optional<std::uint64_t> resident_kib);

// This process's resident memory in KiB (Linux: /proc/self/statm), or nothing where unknown.
std::optional<std::uint64_t> resident_kib();

}  // namespace ondara

/*
 * Builds the server's one-line statistics report from the registry, relay and signaling counters,
 * and reads this process's resident memory from /proc/self/statm for its optional last field. The
 * caller passes the result of resident_kib() into stats_line, so a failed memory read only
 * shortens the line rather than losing it.
 */
#include "server_stats.h"

#include <fstream>

#include <unistd.h>

namespace ondara {

std::string stats_line(const RegistryCounts& registry, const RelayCounters& relay, const SignalingCounters& signaling,
                       std::optional<std::uint64_t> resident_kib) {
  std::string line = "stats rooms=" + std::to_string(registry.rooms) +
                     " members=" + std::to_string(registry.members) +
                     " bindings=" + std::to_string(registry.bindings) +
                     " connections=" + std::to_string(signaling.connections) +
                     " forwarded=" + std::to_string(relay.forwarded) + " to_browser=" + std::to_string(relay.to_browser) +
                     " from_browser=" + std::to_string(signaling.from_browser) +
                     " browser_dropped=" + std::to_string(signaling.browser_dropped) +
                     " dropped=" + std::to_string(relay.dropped) + " send_failed=" + std::to_string(relay.send_failed) +
                     " expired=" + std::to_string(relay.expired);
  // Appended last and only when known, so a reader of the line must not count on rss_kib being
  // present.
  if (resident_kib) line += " rss_kib=" + std::to_string(*resident_kib);
  return line;
}

std::optional<std::uint64_t> resident_kib() {
  // statm: total program size, then resident size, both in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (page_bytes <= 0) return std::nullopt;
  // Resident pages times page size, in KiB: 1000 resident pages of 4096 bytes give 4096000 / 1024
  // = 4000.
  return resident_pages * static_cast<std::uint64_t>(page_bytes) / 1024;
}

}  // namespace ondara

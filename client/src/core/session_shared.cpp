#include "core/session_shared.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace ondara {

SessionShared::SessionShared(SessionConfig config_, UdpSocket socket_)
    : config(std::move(config_)),
      socket(std::move(socket_)),
      reverb_level(std::min<std::uint32_t>(config.reverb_percent, 100) * 10) {}

void log_line(SessionShared& shared, std::string line) {
  // Peer names come from other participants: a line break in one would forge log lines, and an
  // escape sequence would reach the terminal.
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  // Printed before locking so that a slow console never holds up readers of the log; one write
  // call keeps lines from different threads whole.
  std::string printed = line + '\n';
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  shared.log.with([&](LogRing& log) { log.push(std::move(line)); });
}

std::vector<std::shared_ptr<PeerInfo>> peer_snapshot(SessionShared& shared) {
  return shared.peers.with([](const PeerTable& table) {
    std::vector<std::shared_ptr<PeerInfo>> snapshot;
    snapshot.reserve(table.size());
    for (const auto& entry : table) snapshot.push_back(entry.second);
    return snapshot;
  });
}

std::shared_ptr<PeerInfo> find_peer(SessionShared& shared, std::uint32_t id) {
  return shared.peers.with([id](const PeerTable& table) -> std::shared_ptr<PeerInfo> {
    const auto found = table.find(id);
    return found == table.end() ? nullptr : found->second;
  });
}

}  // namespace ondara

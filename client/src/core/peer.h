// One remote peer's record, shared between the peer table and every snapshot that holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/guarded.h"
#include "core/playout.h"
#include "core/udp_socket.h"
#include "jitter/jitter_buffer.h"

namespace ondara {

struct PeerInfo {
  PeerInfo(std::uint32_t id, std::string name, std::string transport, std::uint64_t jitter_target_frames,
           PeerPlayout playout);

  const std::uint32_t id;         // never 0
  const std::string transport;    // "udp" for a desktop client, anything else a browser
  Guarded<std::string> name;
  Guarded<JitterBuffer> jitter;   // receive thread inserts, playback callback pulls
  Guarded<PeerPlayout> playout;   // playback callback; taken before jitter when both are held
  Guarded<std::optional<SocketAddress>> candidate;  // announced public endpoint, probed
  Guarded<std::optional<SocketAddress>> direct;     // confirmed direct path; absent: relay
  std::atomic<std::uint64_t> last_direct_rx_us{0};  // clock_us of the last direct packet
  std::atomic<std::uint64_t> rtt_us{0};
  std::atomic<std::uint32_t> volume{1000};          // thousandths
  std::atomic<float> level{0.0f};                   // output peak meter
};

// A new peer with no endpoints, a fresh jitter buffer and a fresh decoder. Error: the
// decoder's. Any thread.
Result<std::shared_ptr<PeerInfo>> make_peer(std::uint32_t id, std::string name, std::string transport,
                                            std::uint64_t jitter_target_frames);

// Peers by id. Iteration order is unspecified; nothing may depend on it.
using PeerTable = std::unordered_map<std::uint32_t, std::shared_ptr<PeerInfo>>;

}  // namespace ondara

// The state of one running session, shared by the user interface, both audio callbacks and
// every worker thread. Single values are relaxed atomics; every multi-word field sits behind
// its own lock (Guarded). Lock nesting allowed: peers → a peer's candidate; a peer's playout →
// its jitter; a peer's jitter → its name, then its direct. The log lock is always last and alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/log_ring.h"
#include "core/peer.h"
#include "core/sample_ring.h"
#include "core/session_config.h"
#include "core/udp_socket.h"

namespace ondara {

struct SessionShared {
  SessionShared(SessionConfig config, UdpSocket socket);

  const SessionConfig config;  // immutable copy of what the session started with
  const UdpSocket socket;      // bound to 0.0.0.0:0 with a 200 ms receive time-out; closed with the state

  std::atomic<std::uint64_t> relay_token{0};  // 0: no token, never register
  Guarded<PeerTable> peers;
  Guarded<std::optional<std::string>> public_addr;
  Guarded<LogRing> log;
  Guarded<std::optional<RingConsumer>> capture_ring;  // towards encode-send
  Guarded<std::optional<RingConsumer>> monitor_ring;  // towards the playback callback
  Guarded<std::optional<SocketAddress>> relay_addr;

  std::atomic<std::uint32_t> my_id{0};          // 0 until joined; nothing is sent before
  std::atomic<std::uint32_t> send_level{1000};  // thousandths, 0..2000
  std::atomic<std::uint32_t> reverb_level;      // thousandths, 0..1000
  std::atomic<float> mic_level{0.0f};           // peak of the sent signal
  std::atomic<bool> monitor{false};
  std::atomic<bool> mute{false};
  std::atomic<bool> running{true};  // cleared once on leave, never set again
  std::atomic<bool> joined{false};
};

// Prints `line` and a line break to standard output (without any lock held), then appends it
// to the session log. Control characters in it (line breaks, escapes) become "?", so a line is
// always one line of text. Any thread, also while holding a peer's lock; never from an audio
// callback.
void log_line(SessionShared& shared, std::string line);

// References to every peer, copied under the table's lock. Records removed meanwhile stay
// valid for as long as the snapshot holds them. Any thread (the playback callback included:
// its one allocation per callback is this list).
std::vector<std::shared_ptr<PeerInfo>> peer_snapshot(SessionShared& shared);

// The peer with `id`, or null. Any thread.
std::shared_ptr<PeerInfo> find_peer(SessionShared& shared, std::uint32_t id);

}  // namespace ondara

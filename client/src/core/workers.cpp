#include "core/workers.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/packet.h"
#include "core/session_shared.h"

namespace ondara {

namespace {

// Sleeps in `period` steps until `running` is cleared.
void tick_until_stopped(SessionShared& shared, std::chrono::milliseconds period) {
  while (shared.running.load(std::memory_order_relaxed)) std::this_thread::sleep_for(period);
}

}  // namespace

void run_udp_recv(std::shared_ptr<SessionShared> shared) {
  std::array<std::uint8_t, max_datagram_bytes> buffer{};
  SocketAddress source;
  // The socket's receive time-out bounds each wait, so a cleared flag is seen within 200 ms.
  while (shared->running.load(std::memory_order_relaxed)) {
    (void)shared->socket.receive_from(buffer, source);
  }
}

void run_punch(std::shared_ptr<SessionShared> shared) { tick_until_stopped(*shared, std::chrono::milliseconds(100)); }

void run_stats(std::shared_ptr<SessionShared> shared) { tick_until_stopped(*shared, std::chrono::milliseconds(2000)); }

void run_signaling(std::shared_ptr<SessionShared> shared) {
  tick_until_stopped(*shared, std::chrono::milliseconds(500));
  shared->joined.store(false, std::memory_order_relaxed);
}

}  // namespace ondara

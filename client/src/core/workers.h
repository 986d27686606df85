// Bodies of the session's network worker threads. Each takes its own reference to the shared
// state and returns at its first loop test after `running` is cleared.
#pragma once

#include <memory>

namespace ondara {

struct SessionShared;

void run_udp_recv(std::shared_ptr<SessionShared> shared);   // "udp-recv": 200 ms receive time-out
void run_punch(std::shared_ptr<SessionShared> shared);      // "punch": one tick every 100 ms
void run_stats(std::shared_ptr<SessionShared> shared);      // "stats": one line every 2 s
void run_signaling(std::shared_ptr<SessionShared> shared);  // "signaling": waits of at most 500 ms

}  // namespace ondara

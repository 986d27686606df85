/*
 * After each append, lines beyond 200 are trimmed from the front.
 */
#include "core/log_ring.h"

#include <utility>

namespace ondara {

void LogRing::push(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity) lines_.pop_front();
}

}  // namespace ondara

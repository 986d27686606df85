/*
 * Creates one sample queue shared by a producer handle and a consumer handle, and lets the
 * consumer drop samples in bounded chunks.
 */
#include "core/sample_ring.h"

#include <algorithm>

namespace ondara {

std::size_t RingConsumer::discard(std::size_t count) {
  float scratch[256];
  std::size_t dropped = 0;
  while (dropped < count) {
    const std::size_t popped = queue_->pop(scratch, std::min(count - dropped, std::size(scratch)));
    // Stops when the queue runs dry, so the result can be below count.
    if (popped == 0) break;
    dropped += popped;
  }
  return dropped;
}

std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity) {
  auto queue = std::make_shared<SampleQueue>(capacity);
  return {RingProducer(queue), RingConsumer(queue)};
}

}  // namespace ondara

// Lock-free single-producer single-consumer rings of float samples, split into their two ends:
// the capture callback owns the producers, the shared state's slots hold the consumers.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace ondara {

using SampleQueue = boost::lockfree::spsc_queue<float>;

// Producer end. Only one thread may push. Callback-safe: no lock, no allocation.
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<SampleQueue> queue) : queue_(std::move(queue)) {}
  // False when the ring is full; the sample is then dropped.
  bool push(float sample) { return queue_->push(sample); }

 private:
  std::shared_ptr<SampleQueue> queue_;
};

// Consumer end. Only one thread at a time may pop (the slot's lock sees to that).
class RingConsumer {
 public:
  explicit RingConsumer(std::shared_ptr<SampleQueue> queue) : queue_(std::move(queue)) {}
  // Pops up to `count` samples into `out`; returns how many.
  std::size_t pop(float* out, std::size_t count) { return queue_->pop(out, count); }
  // Samples ready to pop.
  std::size_t available() const { return queue_->read_available(); }
  // Drops up to `count` of the oldest samples; returns how many.
  std::size_t discard(std::size_t count);

 private:
  std::shared_ptr<SampleQueue> queue_;
};

// A ring that holds up to `capacity` samples. Allocates; call before the stream starts.
std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);

}  // namespace ondara

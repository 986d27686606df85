// A first-in first-out queue of decoded float samples on one growable ring buffer. Unlike a
// deque it allocates nothing in steady state: pushing and popping reuse the same storage, and
// it grows only when more samples are queued than ever before.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ondara {

class DecodedSamples {
 public:
  explicit DecodedSamples(std::size_t initial_capacity = 1920) : ring_(initial_capacity) {}

  std::size_t size() const { return size_; }
  // Appends samples at the back, growing the storage only when it is full.
  void push_back(std::span<const float> samples);
  // Appends `count` zeros.
  void push_zeros(std::size_t count);
  // Removes and returns the oldest sample; the queue must not be empty.
  float pop_front();

 private:
  void reserve_for(std::size_t extra);

  std::vector<float> ring_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

}  // namespace ondara

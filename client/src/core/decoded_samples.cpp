/*
 * Keeps the samples in ring_ starting at head_ and wrapping modulo its size. When growing,
 * reserve_for copies the queued samples out in order, so they start at index 0 again.
 */
#include "core/decoded_samples.h"

#include <algorithm>

namespace ondara {

void DecodedSamples::reserve_for(std::size_t extra) {
  if (size_ + extra <= ring_.size()) return;
  // Capacity at least doubles; for example 1900 queued plus 100 more in 1920 slots grows the
  // storage to 3840.
  std::vector<float> bigger(std::max(ring_.size() * 2, size_ + extra));
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
  ring_.swap(bigger);
  head_ = 0;
}

void DecodedSamples::push_back(std::span<const float> samples) {
  reserve_for(samples.size());
  for (float sample : samples) {
    ring_[(head_ + size_) % ring_.size()] = sample;
    ++size_;
  }
}

void DecodedSamples::push_zeros(std::size_t count) {
  reserve_for(count);
  for (std::size_t i = 0; i < count; ++i) {
    ring_[(head_ + size_) % ring_.size()] = 0.0f;
    ++size_;
  }
}

// There is no empty check; callers test size() first.
float DecodedSamples::pop_front() {
  const float sample = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return sample;
}

}  // namespace ondara

// The room sound added to the user's own signal before it is sent and monitored: a stereo
// reverberator of eight lowpass-feedback combs in parallel and four allpasses in series per
// channel, with a fixed room size and damping.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace ondara {

struct StereoSample {
  float left = 0;
  float right = 0;
};

// A delay line whose output is lowpass-filtered and fed back into it. Starts silent.
struct CombFilter {
  std::vector<float> ring;  // one delay of ring.size() samples
  std::size_t pos = 0;      // next slot to read and overwrite
  float store = 0;          // state of the one-pole lowpass in the feedback path

  // Allocates a silent ring of `length_samples` (at least 1). Not callback-safe.
  explicit CombFilter(std::size_t length_samples);

  // Advances one sample: returns the sample delayed by the ring's length and writes `in` plus the
  // damped feedback in its place. No allocation; callback-safe.
  float process(float in);
};

// A delay line with feedback 0.5 whose output is the delayed sample minus the input. Starts silent.
struct AllpassFilter {
  std::vector<float> ring;  // one delay of ring.size() samples
  std::size_t pos = 0;      // next slot to read and overwrite

  // Allocates a silent ring of `length_samples` (at least 1). Not callback-safe.
  explicit AllpassFilter(std::size_t length_samples);

  // Advances one sample. No allocation; callback-safe.
  float process(float in);
};

// One per capture stream; used only on that stream's capture-callback thread. The caller mixes
// out = dry + wet * amount, and simply stops calling `process` while the amount is 0: the delay
// lines then keep their content, so a tail that was cut off resumes where it stopped.
class Reverb {
 public:
  static constexpr std::size_t combs_per_channel = 8;
  static constexpr std::size_t allpasses_per_channel = 4;

  // Builds all filters silent at 48000 Hz: 27702 samples (about 108 KiB) in all. This is the only
  // allocation the reverb ever makes. Not callback-safe: construct before the stream starts.
  Reverb();

  // One dry stereo sample in (any float, nominally [-1, 1]), one wet stereo sample out. Both
  // channels feed the same mono input; the right filters are 25 samples longer than the left ones,
  // which makes the two outputs differ. Capture-callback thread only; no allocation, no lock.
  StereoSample process(float left, float right);

 private:
  std::array<CombFilter, combs_per_channel> left_combs_;
  std::array<CombFilter, combs_per_channel> right_combs_;
  std::array<AllpassFilter, allpasses_per_channel> left_allpasses_;
  std::array<AllpassFilter, allpasses_per_channel> right_allpasses_;
};

}  // namespace ondara

#include "reverb/reverb.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace ondara {
namespace {

constexpr std::size_t first_left_echo_samples = 1215;  // shortest left comb
constexpr std::size_t first_right_echo_samples = 1240;  // shortest right comb
constexpr float input_gain = 0.015f;

// Deterministic full-scale noise in [-1, 1] (xorshift32), so every run sees the same signal.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<float>(state_) / 2147483648.0f - 1.0f;
  }

 private:
  std::uint32_t state_;
};

TEST(Reverb, ImpulseReachesEachChannelAfterItsShortestComb) {
  Reverb reverb;
  for (std::size_t n = 0; n <= first_right_echo_samples; ++n) {
    const StereoSample wet = reverb.process(n == 0 ? 1.0f : 0.0f, 0.0f);
    // The first comb's echo passes the four allpasses with its sign flipped four times.
    const float want_left = n == first_left_echo_samples ? input_gain : 0.0f;
    const float want_right = n == first_right_echo_samples ? input_gain : 0.0f;
    if (n <= first_left_echo_samples) {
      ASSERT_EQ(wet.left, want_left) << "sample " << n;
    }
    ASSERT_EQ(wet.right, want_right) << "sample " << n;
  }
}

TEST(Reverb, IdenticalChannelsComeOutDifferent) {
  Reverb reverb;
  Noise noise(1);
  std::size_t differing = 0;
  for (std::size_t n = 0; n < 4800; ++n) {
    const float x = noise.next();
    const StereoSample wet = reverb.process(x, x);
    if (wet.left != wet.right) ++differing;
  }
  // Both outputs are silent only until the first left echo; after that they should part.
  EXPECT_GT(differing, (4800 - first_left_echo_samples) / 2);
}

TEST(Reverb, TailResumesWhereItStoppedAfterAPause) {
  Reverb paused;
  Reverb reference;
  Noise noise(7);
  for (std::size_t n = 0; n < 3000; ++n) {
    const float left = noise.next();
    const float right = noise.next();
    paused.process(left, right);
    reference.process(left, right);
  }

  // `paused` now goes uncalled for a while, as it does while the amount is 0; nothing is fed.
  // When calls resume with silence, the old tail must come out at once: a silent reverb would
  // give zeros for the first 1215 samples.
  const StereoSample first = paused.process(0.0f, 0.0f);
  const StereoSample want_first = reference.process(0.0f, 0.0f);
  EXPECT_NE(first.left, 0.0f);
  EXPECT_NE(first.right, 0.0f);
  EXPECT_EQ(first.left, want_first.left);
  EXPECT_EQ(first.right, want_first.right);
  for (std::size_t n = 1; n < 2400; ++n) {
    const StereoSample got = paused.process(0.0f, 0.0f);
    const StereoSample want = reference.process(0.0f, 0.0f);
    ASSERT_EQ(got.left, want.left) << "sample " << n << " after the pause";
    ASSERT_EQ(got.right, want.right) << "sample " << n << " after the pause";
  }
}

TEST(Reverb, StaysFiniteAndBoundedUnderFullScaleNoise) {
  // A guaranteed bound for any input within [-1, 1]: the comb input is at most 2 * 0.015, each
  // comb's impulse response is non-negative and sums to 1 / (1 - 0.84), and each allpass stage
  // at most triples the peak (1 for the direct path, 1 / (1 - 0.5) for the delayed one).
  const float comb_peak = 2.0f * input_gain / (1.0f - 0.84f);
  const float bound = 8.0f * comb_peak * 3.0f * 3.0f * 3.0f * 3.0f;

  Reverb reverb;
  Noise noise(42);
  float peak = 0.0f;
  for (std::size_t n = 0; n < 480000; ++n) {  // 10 s at 48000 Hz
    const StereoSample wet = reverb.process(noise.next(), noise.next());
    ASSERT_TRUE(std::isfinite(wet.left) && std::isfinite(wet.right)) << "sample " << n;
    peak = std::fmax(peak, std::fmax(std::fabs(wet.left), std::fabs(wet.right)));
  }
  EXPECT_LE(peak, bound);
}

}  // namespace
}  // namespace ondara

#include "reverb/reverb.h"

#include <numeric>
#include <utility>

namespace ondara {
namespace {

// The classic public-domain tunings for 44.1 kHz (combs 1116..1617, allpasses 556, 441, 341, 225,
// stereo spread 23), rescaled to 48 kHz and rounded so the room keeps its size in milliseconds.
constexpr std::array<std::size_t, Reverb::combs_per_channel> left_comb_lengths = {
    1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760};
constexpr std::array<std::size_t, Reverb::allpasses_per_channel> left_allpass_lengths = {
    605, 480, 371, 245};
constexpr std::size_t right_spread_samples = 25;

constexpr std::size_t total_samples() {
  const std::size_t left = std::accumulate(left_comb_lengths.begin(), left_comb_lengths.end(),
                                           std::size_t{0}) +
                           std::accumulate(left_allpass_lengths.begin(),
                                           left_allpass_lengths.end(), std::size_t{0});
  const std::size_t filters = left_comb_lengths.size() + left_allpass_lengths.size();
  return 2 * left + filters * right_spread_samples;
}
static_assert(total_samples() == 27702, "the delay lines are meant to hold 27702 samples");

// Room size 0.5 and damping 0.5 of the classic design, fixed for good.
constexpr float input_gain = 0.015f;
constexpr float comb_feedback = 0.84f;
constexpr float comb_damping = 0.2f;
constexpr float comb_undamped = 0.8f;
constexpr float allpass_feedback = 0.5f;

template <typename Filter, std::size_t N, std::size_t... I>
std::array<Filter, N> make_filters(const std::array<std::size_t, N>& lengths, std::size_t extra,
                                   std::index_sequence<I...>) {
  return {Filter(lengths[I] + extra)...};
}

template <typename Filter, std::size_t N>
std::array<Filter, N> make_filters(const std::array<std::size_t, N>& lengths, std::size_t extra) {
  return make_filters<Filter>(lengths, extra, std::make_index_sequence<N>{});
}

}  // namespace

CombFilter::CombFilter(std::size_t length_samples) : ring(length_samples, 0.0f) {}

float CombFilter::process(float in) {
  const float y = ring[pos];
  store = y * comb_undamped + store * comb_damping;
  ring[pos] = in + store * comb_feedback;
  // A compare instead of a modulo: this runs 16 times per stereo sample.
  if (++pos == ring.size()) pos = 0;
  return y;
}

AllpassFilter::AllpassFilter(std::size_t length_samples) : ring(length_samples, 0.0f) {}

float AllpassFilter::process(float in) {
  const float b = ring[pos];
  ring[pos] = in + b * allpass_feedback;
  if (++pos == ring.size()) pos = 0;
  return b - in;
}

Reverb::Reverb()
    : left_combs_(make_filters<CombFilter>(left_comb_lengths, 0)),
      right_combs_(make_filters<CombFilter>(left_comb_lengths, right_spread_samples)),
      left_allpasses_(make_filters<AllpassFilter>(left_allpass_lengths, 0)),
      right_allpasses_(make_filters<AllpassFilter>(left_allpass_lengths, right_spread_samples)) {}

StereoSample Reverb::process(float left, float right) {
  // One mono feed for both banks: the stereo image comes only from the longer right delays.
  const float in = (left + right) * input_gain;

  // Summed in list order, starting from 0, so results are reproducible to the last bit.
  float sum_left = 0.0f;
  for (CombFilter& comb : left_combs_) sum_left += comb.process(in);
  float sum_right = 0.0f;
  for (CombFilter& comb : right_combs_) sum_right += comb.process(in);

  float wet_left = sum_left;
  for (AllpassFilter& allpass : left_allpasses_) wet_left = allpass.process(wet_left);
  float wet_right = sum_right;
  for (AllpassFilter& allpass : right_allpasses_) wet_right = allpass.process(wet_right);

  return {wet_left, wet_right};
}

}  // namespace ondara

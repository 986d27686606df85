#include "core/net_sim.h"

namespace ondara {

namespace {

// Uniform in [0, 1) from the generator's top 53 bits: the same on every standard library, which
// std::uniform_real_distribution does not promise.
double unit_interval(std::mt19937_64& random) { return static_cast<double>(random() >> 11) * 0x1.0p-53; }

}  // namespace

NetSim::NetSim(const NetSimSettings& settings, std::uint64_t start_us)
    : settings_(settings), start_us_(start_us), random_(settings.seed) {}

bool NetSim::active(std::uint64_t now_us) const {
  if (!settings_.duration_s) return true;
  const double elapsed_s = static_cast<double>(now_us > start_us_ ? now_us - start_us_ : 0) / 1e6;
  return elapsed_s < *settings_.duration_s;
}

bool NetSim::offer(std::span<const std::uint8_t> datagram, const SocketAddress& source, std::uint64_t now_us) {
  if (!active(now_us)) return true;
  // Both draws happen for every datagram, so one setting does not shift the other's sequence.
  const double chance = unit_interval(random_);
  const std::uint64_t jitter_us = random_() % (std::uint64_t{settings_.jitter_ms} * 1000 + 1);
  if (chance < settings_.loss) {
    ++dropped_;
    return false;
  }
  const std::uint64_t due_us = now_us + std::uint64_t{settings_.delay_ms} * 1000 + jitter_us;
  held_.emplace(due_us, HeldDatagram{std::vector<std::uint8_t>(datagram.begin(), datagram.end()), source});
  return false;
}

std::optional<HeldDatagram> NetSim::take_due(std::uint64_t now_us) {
  if (held_.empty() || held_.begin()->first > now_us) return std::nullopt;
  HeldDatagram due = std::move(held_.begin()->second);
  held_.erase(held_.begin());
  return due;
}

std::optional<std::uint64_t> NetSim::next_due_us() const {
  if (held_.empty()) return std::nullopt;
  return held_.begin()->first;
}

}  // namespace ondara

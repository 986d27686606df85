#include "jitter/jitter_buffer.h"

#include <algorithm>
#include <utility>

namespace ondara {

namespace {

// Frames held beyond the target before the oldest are dropped, and the lag behind the newest
// frame that makes playback jump forward.
constexpr std::uint64_t surplus_frames = 8;
constexpr auto raise_interval = std::chrono::milliseconds{500};
constexpr auto window_length = std::chrono::seconds{5};
constexpr auto young_clock = std::chrono::seconds{10};
constexpr std::uint64_t first_extended = 65536;

// A just-booted clock cannot go back 10 s before its epoch; then the first dry run waits
// for a raise interval instead.
JitterClock::time_point initial_last_raise(JitterClock::time_point now) {
  return now.time_since_epoch() >= young_clock ? now - young_clock : now;
}

}  // namespace

JitterBuffer::JitterBuffer(std::uint64_t target_frames, JitterClock::time_point now) {
  state.target = std::max<std::uint64_t>(1, target_frames);
  state.min_target = state.target;
  state.last_raise = initial_last_raise(now);
  state.last_check = now;
}

std::uint64_t JitterBuffer::extend(std::uint16_t sequence) {
  if (!state.started) {
    state.started = true;
    state.newest = first_extended + sequence;
    return state.newest;
  }
  // The shortest way round the 16-bit circle from the newest frame decides whether this one is
  // newer or older, so wrapping from 65535 to 0 keeps counting upwards.
  const auto newest_low = static_cast<std::uint16_t>(state.newest);
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - newest_low));
  const std::int64_t e = static_cast<std::int64_t>(state.newest) + d;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, e));
}

void JitterBuffer::insert(std::uint16_t sequence, std::vector<std::uint8_t> frame) {
  const std::uint64_t e = extend(sequence);
  if (state.next && e < *state.next) {
    ++state.late;
    return;
  }
  ++state.received;
  state.newest = std::max(state.newest, e);
  state.frames.insert_or_assign(e, std::move(frame));
  while (state.frames.size() > state.target + surplus_frames) {
    const std::uint64_t dropped = state.frames.begin()->first;
    state.frames.erase(state.frames.begin());
    // A frame still to be played that the buffer drops itself is skipped, not lost: reporting
    // it lost would conceal it, hold the fill at this ceiling and spoil every window after.
    if (state.next && dropped >= *state.next) {
      state.next = dropped + 1;
    }
  }
}

JitterPull JitterBuffer::pull() { return pull_at(JitterClock::now(), true); }

JitterPull JitterBuffer::pull(JitterClock::time_point now) { return pull_at(now, false); }

JitterPull JitterBuffer::pull_at(JitterClock::time_point now, bool live_clock) {
  if (!state.next) {
    if (!start_playing()) {
      return {};
    }
    // Playback resumes now, not when the caller sampled the clock; an injected time stays as given.
    if (live_clock) {
      now = JitterClock::now();
    }
  }
  skip_ahead();
  JitterPull result = take_next();
  if (result.kind == JitterPull::Kind::empty) {
    run_dry(now);
    return result;
  }
  check_window(now);
  return result;
}

bool JitterBuffer::start_playing() {
  if (state.frames.size() < state.target) {
    return false;
  }
  const std::uint64_t first = state.frames.begin()->first;
  // Frames that never came while refilling were silence to the listener, so they count as
  // concealed; a refill that starts before the stall point missed nothing.
  if (state.stall && first > *state.stall) {
    state.concealed += first - *state.stall;
  }
  state.stall.reset();
  state.next = first;
  return true;
}

void JitterBuffer::skip_ahead() {
  if (state.frames.empty()) {
    return;
  }
  const std::uint64_t n = *state.next;
  const std::uint64_t newest_held = state.frames.rbegin()->first;
  if (newest_held <= n || newest_held - n <= state.target + surplus_frames) {
    return;
  }
  // Far behind the sender: jump so that only the target's worth of delay remains, rather than
  // conceal frame after frame. The frames jumped over are not losses, so nothing counts them.
  const std::uint64_t jump_to = newest_held - state.target;
  state.next = jump_to;
  state.frames.erase(state.frames.begin(), state.frames.lower_bound(jump_to));
}

JitterPull JitterBuffer::take_next() {
  JitterPull result;
  const std::uint64_t n = *state.next;
  if (const auto due = state.frames.find(n); due != state.frames.end()) {
    result.kind = JitterPull::Kind::frame;
    result.frame = std::move(due->second);
    state.frames.erase(due);
    state.next = n + 1;
  } else if (!state.frames.empty() && state.frames.rbegin()->first > n) {
    result.kind = JitterPull::Kind::lost;
    state.next = n + 1;
    ++state.concealed;
    state.steady = false;
  }
  return result;
}

void JitterBuffer::run_dry(JitterClock::time_point now) {
  ++state.underruns;
  state.steady = false;
  // A clock that went backwards gives a negative gap, which never passes the interval.
  if (now - state.last_raise > raise_interval && state.target < state.max_target) {
    ++state.target;
    state.last_raise = now;
  }
  state.stall = state.next;
  state.next.reset();
}

void JitterBuffer::check_window(JitterClock::time_point now) {
  state.min_held = std::min<std::uint64_t>(state.min_held, state.frames.size());
  if (now - state.last_check < window_length) {
    return;
  }
  const bool spare = state.min_held >= 2 && state.min_held < std::numeric_limits<std::uint64_t>::max();
  if (state.steady && spare) {
    // Two spare frames after every pull of a clean window is more delay than the link needs.
    // The target comes down a frame, and at its minimum the surplus frame still goes: the fill
    // that a jittery spell left behind would otherwise stay for good, however low the target.
    if (state.target > state.min_target) {
      --state.target;
    }
    // Skipping the due frame cashes in the shorter delay at once instead of waiting for a gap.
    if (const auto due = state.frames.find(*state.next); due != state.frames.end()) {
      state.frames.erase(due);
      state.next = *state.next + 1;
    }
  }
  state.steady = true;
  state.min_held = std::numeric_limits<std::uint64_t>::max();
  state.last_check = now;
}

std::uint64_t JitterBuffer::held() const { return state.frames.size(); }

std::uint64_t JitterBuffer::target() const { return state.target; }

std::uint64_t JitterBuffer::min_target() const { return state.min_target; }

std::uint64_t JitterBuffer::concealed() const { return state.concealed; }

std::uint64_t JitterBuffer::underruns() const { return state.underruns; }

std::uint64_t JitterBuffer::received() const { return state.received; }

std::uint64_t JitterBuffer::late() const { return state.late; }

std::optional<std::uint64_t> JitterBuffer::next() const { return state.next; }

}  // namespace ondara

// One remote peer's adaptive jitter buffer: reorders incoming audio frames, drops late and
// surplus ones, reports missing frames as lost, refills after running dry and moves its target
// fill up and down by whole frames (one frame = 2.5 ms).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace ondara {

// Monotonic clock that drives the target's raise and lowering rules.
using JitterClock = std::chrono::steady_clock;

// What one pull hands to the decoder.
struct JitterPull {
  enum class Kind {
    frame,  // `frame` holds the bytes to decode
    lost,   // the due frame is missing but later ones are held: conceal one frame
    empty,  // nothing to play: play one frame of silence
  };
  Kind kind = Kind::empty;
  // Codec byte followed by the payload, exactly as inserted; filled only for Kind::frame.
  std::vector<std::uint8_t> frame;
};

// Sequence numbers inside the buffer are "extended": 64-bit values that keep counting past
// 65535. The first frame ever inserted gets 65536 + its 16-bit sequence number.
//
// Thread safety: none of its own. The receive thread (insert), the playback callback (pull) and
// the statistics readers must all hold the same lock around every call.
// Callback safety: pull and the statistics are a few ordered-map operations on at most
// target + 8 entries, fit for the real-time playback callback. Pull allocates nothing; it frees
// the map node of the frame it hands out.
class JitterBuffer {
 public:
  // Upper bound of the target: 60 frames (150 ms).
  static constexpr std::uint64_t max_target_frames = 60;

  // target_frames: the configured jitter target in frames; it becomes both the initial target
  // and its lower bound (0 is taken as 1). now: creation time, the start of the first
  // observation window.
  explicit JitterBuffer(std::uint64_t target_frames, JitterClock::time_point now = JitterClock::now());

  // Takes ownership of one received frame (codec byte followed by the payload) under its 16-bit
  // sequence number. A frame whose turn has passed is counted in late() and dropped; a frame
  // under an already held number replaces it. Afterwards at most target() + 8 frames are held,
  // the oldest being dropped first; while playing, the next frame to play then comes after the
  // dropped ones (they are skipped, not counted as concealed). Called by the receive thread;
  // allocates one map node.
  void insert(std::uint16_t sequence, std::vector<std::uint8_t> frame);

  // Hands out the next 2.5 ms of this peer's audio: the due frame, a loss to conceal, or empty
  // while filling up or after running dry. Called by the playback callback once per frame it
  // needs; callback-safe. The first overload reads JitterClock itself; the second takes the
  // current time from the caller (tests inject it).
  JitterPull pull();
  JitterPull pull(JitterClock::time_point now);

  // Statistics, in frames or counts; never reset. Read under the caller's lock from any thread.
  std::uint64_t held() const;        // frames held now
  std::uint64_t target() const;      // current target fill, frames
  std::uint64_t min_target() const;  // lower bound of the target, frames
  std::uint64_t concealed() const;   // frames reported lost plus frames skipped over on a refill
  std::uint64_t underruns() const;   // times the buffer ran dry while playing
  std::uint64_t received() const;    // frames accepted by insert, duplicates included
  std::uint64_t late() const;        // frames dropped because their turn had passed

  // Extended sequence number of the next frame to play; absent while filling up or refilling.
  // For tests and diagnostics.
  std::optional<std::uint64_t> next() const;

 private:
  struct State {
    std::optional<std::uint64_t> next;   // next frame to play; present while playing
    std::optional<std::uint64_t> stall;  // `next` when the buffer last ran dry; cleared on refill
    JitterClock::time_point last_raise;  // when `target` was last raised
    JitterClock::time_point last_check;  // start of the current observation window
    std::map<std::uint64_t, std::vector<std::uint8_t>> frames;  // held frames by extended number
    std::uint64_t newest = 65536;        // highest extended number inserted so far
    std::uint64_t target = 1;            // frames to collect before playing; latency goal
    std::uint64_t min_target = 1;        // lower bound of `target`
    std::uint64_t max_target = max_target_frames;
    std::uint64_t received = 0;
    std::uint64_t late = 0;
    std::uint64_t concealed = 0;
    std::uint64_t underruns = 0;
    // Smallest `held` seen after a pull in the current window; the maximum means no observation.
    std::uint64_t min_held = std::numeric_limits<std::uint64_t>::max();
    bool started = false;  // the first frame has been inserted
    bool steady = true;    // no loss and no dry run in the current window
  };

  std::uint64_t extend(std::uint16_t sequence);
  JitterPull pull_at(JitterClock::time_point now, bool live_clock);
  bool start_playing();
  void skip_ahead();
  JitterPull take_next();
  void run_dry(JitterClock::time_point now);
  void check_window(JitterClock::time_point now);

  State state;
};

}  // namespace ondara

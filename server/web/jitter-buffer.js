// One remote peer's adaptive jitter buffer, with the same rules as the desktop client's: it
// reorders incoming frames, drops late and surplus ones, reports a missing frame as lost so the
// player can conceal it, refills after running dry, and moves its target fill up and down by
// whole frames (one frame = 2.5 ms).
//
// Sequence numbers inside are "extended": they keep counting past 65535 (the first frame ever
// inserted gets 65536 + its 16-bit number). Times are milliseconds of a monotonic clock that
// the caller passes in (the audio thread's own clock, or a test's). Frames are opaque values.
// Runs on one thread; insert and pull touch at most target + 8 entries and are fit for the
// audio rendering thread.

export const max_target_frames = 60;
// Frames held beyond the target before the oldest are dropped, and the lag behind the newest
// frame that makes playback jump forward.
const surplus_frames = 8;
const raise_interval_ms = 500;
const window_ms = 5000;
const young_clock_ms = 10000;
const first_extended = 65536;

export class JitterBuffer {
  // target_frames: the configured target, which is also its lower bound (0 is taken as 1);
  // now_ms: creation time, the start of the first observation window.
  constructor(target_frames, now_ms) {
    this.next = null;   // extended number of the next frame to play; set while playing
    this.stall = null;  // `next` when the buffer last ran dry; cleared on refill
    // A clock younger than 10 s cannot look back 10 s; then the first raise waits for an interval.
    this.last_raise_ms = now_ms >= young_clock_ms ? now_ms - young_clock_ms : now_ms;
    this.last_check_ms = now_ms;
    this.entries = [];  // {sequence, frame}, ascending by extended sequence number
    this.newest = first_extended;
    this.target = Math.max(1, target_frames);
    this.min_target = this.target;
    this.max_target = max_target_frames;
    this.received = 0;
    this.late = 0;
    this.concealed = 0;
    this.underruns = 0;
    this.min_held = Infinity;  // smallest `held` after a pull in this window; Infinity: none seen
    this.started = false;
    this.steady = true;  // no loss and no dry run in this window
  }

  // Frames held now.
  get held() {
    return this.entries.length;
  }

  // Takes one received frame under its 16-bit sequence number. A frame whose turn has passed
  // is counted in `late` and dropped; one under a number already held replaces it. Afterwards
  // at most target + 8 frames are held, the oldest dropped first.
  insert(sequence, frame) {
    const extended = this.extend(sequence);
    if (this.next !== null && extended < this.next) {
      ++this.late;
      return;
    }
    ++this.received;
    if (extended > this.newest) this.newest = extended;
    this.put(extended, frame);
    while (this.entries.length > this.target + surplus_frames) this.entries.shift();
  }

  // The next 2.5 ms of this peer: {kind: "frame", frame}, {kind: "lost"} when the due frame is
  // missing but later ones are held, or {kind: "empty"} while filling up or after running dry.
  pull(now_ms) {
    if (this.next === null && !this.start_playing()) return { kind: 'empty' };
    this.skip_ahead();
    const result = this.take_next();
    if (result.kind === 'empty') {
      this.run_dry(now_ms);
      return result;
    }
    this.check_window(now_ms);
    return result;
  }

  extend(sequence) {
    if (!this.started) {
      this.started = true;
      this.newest = first_extended + sequence;
      return this.newest;
    }
    // The shortest way round the 16-bit circle from the newest frame decides whether this one
    // is newer or older, so wrapping from 65535 to 0 keeps counting upwards.
    const difference = ((sequence - (this.newest % 65536) + 32768) & 0xffff) - 32768;
    return Math.max(0, this.newest + difference);
  }

  put(extended, frame) {
    // Searched from the back because new frames usually go last.
    let at = this.entries.length;
    while (at > 0 && this.entries[at - 1].sequence > extended) --at;
    if (at > 0 && this.entries[at - 1].sequence === extended) {
      this.entries[at - 1].frame = frame;
    } else {
      this.entries.splice(at, 0, { sequence: extended, frame });
    }
  }

  newest_held() {
    return this.entries.length === 0 ? null : this.entries[this.entries.length - 1].sequence;
  }

  start_playing() {
    if (this.entries.length < this.target) return false;
    const first = this.entries[0].sequence;
    // Frames that never came while refilling were silence to the listener, so they count as
    // concealed; a refill that starts before the stall point missed nothing.
    if (this.stall !== null && first > this.stall) this.concealed += first - this.stall;
    this.stall = null;
    this.next = first;
    return true;
  }

  skip_ahead() {
    const newest = this.newest_held();
    if (newest === null || newest <= this.next || newest - this.next <= this.target + surplus_frames) return;
    // Far behind the sender: jump so that only the target's worth of delay remains instead of
    // concealing frame after frame. The frames jumped over are not losses, so nothing counts them.
    this.next = newest - this.target;
    while (this.entries[0].sequence < this.next) this.entries.shift();
  }

  take_next() {
    const n = this.next;
    const index = this.entries.findIndex((entry) => entry.sequence === n);
    if (index >= 0) {
      const [entry] = this.entries.splice(index, 1);
      this.next = n + 1;
      return { kind: 'frame', frame: entry.frame };
    }
    const newest = this.newest_held();
    if (newest !== null && newest > n) {
      this.next = n + 1;
      ++this.concealed;
      this.steady = false;
      return { kind: 'lost' };
    }
    return { kind: 'empty' };
  }

  run_dry(now_ms) {
    ++this.underruns;
    this.steady = false;
    // A clock that went backwards gives a negative gap, which never passes the interval.
    if (now_ms - this.last_raise_ms > raise_interval_ms && this.target < this.max_target) {
      ++this.target;
      this.last_raise_ms = now_ms;
    }
    this.stall = this.next;
    this.next = null;
  }

  check_window(now_ms) {
    this.min_held = Math.min(this.min_held, this.entries.length);
    if (!(now_ms - this.last_check_ms >= window_ms)) return;
    const spare = this.min_held >= 2 && this.min_held !== Infinity;
    if (this.steady && spare && this.target > this.min_target) {
      --this.target;
      // Skipping the due frame cashes in the shorter delay at once instead of waiting for a gap.
      const index = this.entries.findIndex((entry) => entry.sequence === this.next);
      if (index >= 0) {
        this.entries.splice(index, 1);
        ++this.next;
      }
    }
    this.steady = true;
    this.min_held = Infinity;
    this.last_check_ms = now_ms;
  }
}

// What the playback thread does for each remote peer: pulls frames from the peer's jitter
// buffer whenever its queue of decoded samples runs short, conceals lost frames, applies the
// peer's volume, keeps its level meter, and sums all peers into the output.
//
// Frames in the jitter buffer are already decoded: a Float32Array of interleaved stereo
// samples (at most one frame), or null for a frame that must be concealed (an empty Opus
// payload). Everything here runs on the audio rendering thread, one call per render quantum.

import { JitterBuffer } from './jitter-buffer.js';
import { frame_samples } from './codec.js';

// The level meter falls by this factor per render quantum.
const level_decay = 0.97;

// A first-in first-out queue of samples in one growable ring.
export class SampleQueue {
  constructor(capacity = 2048) {
    this.ring = new Float32Array(capacity);
    this.start = 0;
    this.size = 0;
  }

  push(samples) {
    if (this.size + samples.length > this.ring.length) this.grow(this.size + samples.length);
    for (let i = 0; i < samples.length; ++i) {
      this.ring[(this.start + this.size) % this.ring.length] = samples[i];
      ++this.size;
    }
  }

  push_zeros(count) {
    this.push(new Float32Array(count));
  }

  // The oldest sample, or 0 when the queue is empty.
  shift() {
    if (this.size === 0) return 0;
    const sample = this.ring[this.start];
    this.start = (this.start + 1) % this.ring.length;
    --this.size;
    return sample;
  }

  grow(needed) {
    let capacity = this.ring.length * 2;
    while (capacity < needed) capacity *= 2;
    const ring = new Float32Array(capacity);
    for (let i = 0; i < this.size; ++i) ring[i] = this.ring[(this.start + i) % this.ring.length];
    this.ring = ring;
    this.start = 0;
  }
}

export class PeerPlayout {
  constructor(target_frames, now_ms) {
    this.jitter = new JitterBuffer(target_frames, now_ms);
    this.queue = new SampleQueue();
    this.volume = 1;  // 1 = unity
    this.level = 0;   // peak meter after the volume
    this.last_frame = new Float32Array(frame_samples);
  }

  // Appends the samples for one pull: the frame, a concealed frame for a loss, or a frame of
  // silence when there is nothing to play.
  decode_into(pull) {
    if (pull.kind === 'empty') {
      this.queue.push_zeros(frame_samples);
    } else if (pull.kind === 'lost' || pull.frame === null) {
      this.conceal();
    } else {
      this.queue.push(pull.frame);
      this.last_frame = pull.frame;
    }
  }

  // Without a decoder on this thread, a lost frame is the last one heard fading out to silence:
  // no click as a hard gap would make, and a run of losses goes quiet.
  conceal() {
    const faded = new Float32Array(frame_samples);
    const pairs = Math.floor(this.last_frame.length / 2);
    for (let i = 0; i < pairs; ++i) {
      const gain = 1 - i / pairs;
      faded[2 * i] = this.last_frame[2 * i] * gain;
      faded[2 * i + 1] = this.last_frame[2 * i + 1] * gain;
    }
    this.queue.push(faded);
    this.last_frame = new Float32Array(frame_samples);
  }

  // Adds `pairs` stereo pairs of this peer, after its volume, into left and right.
  render_into(left, right, pairs, now_ms) {
    while (this.queue.size < 2 * pairs) this.decode_into(this.jitter.pull(now_ms));
    let peak = 0;
    for (let i = 0; i < pairs; ++i) {
      const l = this.queue.shift() * this.volume;
      const r = this.queue.shift() * this.volume;
      left[i] += l;
      right[i] += r;
      // Written so that a not-a-number sample never wins.
      if (Math.abs(l) > peak) peak = Math.abs(l);
      if (Math.abs(r) > peak) peak = Math.abs(r);
    }
    this.level = Math.max(peak, this.level * level_decay);
  }
}

// One render quantum: clears both channels, sums every peer, clips to [-1, 1] and silences the
// result when muted. Peers are drained and their meters move even while muted.
export function mix(playouts, left, right, muted, now_ms) {
  left.fill(0);
  right.fill(0);
  for (const playout of playouts) playout.render_into(left, right, left.length, now_ms);
  for (let i = 0; i < left.length; ++i) {
    left[i] = Math.min(1, Math.max(-1, left[i]));
    right[i] = Math.min(1, Math.max(-1, right[i]));
  }
  if (muted) {
    left.fill(0);
    right.fill(0);
  }
}

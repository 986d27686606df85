// The sending half of the page's audio: the send level and input meter applied to each
// captured frame, and the numbering of the audio packets built around the encoded frames.

import { encode_packet } from './packet.js';
import { frame_pairs } from './codec.js';

// The meter falls by this factor per frame when the signal drops.
const meter_decay = 0.9;

// Applies the send level (per mille; 1000 = unity) to one frame in place: at exactly unity the
// samples stay as they are, otherwise each becomes clamp(sample * level, -1, 1). Returns the
// new meter value from the frame's peak (not-a-number samples ignored) and the previous meter.
export function apply_send_level(samples, send_level_permille, previous_meter) {
  const gain = send_level_permille / 1000;
  let peak = 0;
  for (let i = 0; i < samples.length; ++i) {
    if (gain !== 1) samples[i] = Math.min(1, Math.max(-1, samples[i] * gain));
    const magnitude = Math.abs(samples[i]);
    if (magnitude > peak) peak = magnitude;
  }
  return Math.max(peak, previous_meter * meter_decay);
}

// Numbers the frames as the desktop client does: the sequence is the low 16 bits of a frame
// counter that starts at 0, the timestamp counts samples per channel (+120 per frame) and wraps
// at 2^32. Only frames actually sent advance either.
export class AudioSequencer {
  constructor() {
    this.frame_counter = 0;
    this.timestamp = 0;
  }

  // The audio packet for the next frame (a Uint8Array), numbered and counted as sent.
  next_packet(sender_id, codec, payload) {
    const packet = encode_packet({
      kind: 'audio',
      sender_id,
      sequence: this.frame_counter & 0xffff,
      timestamp: this.timestamp,
      codec,
      payload,
    });
    this.frame_counter = (this.frame_counter + 1) >>> 0;
    this.timestamp = (this.timestamp + frame_pairs) >>> 0;
    return packet;
  }
}

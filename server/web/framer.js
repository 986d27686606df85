// Cuts the microphone's signal into audio frames: each input quantum (one Float32Array per
// channel) is folded into stereo pairs, a mono input playing on both sides and further
// channels ignored, and every 120 pairs make one frame of 240 interleaved samples.
// Runs on the audio rendering thread.

import { frame_samples } from './codec.js';

export class CaptureFramer {
  // on_frame receives each complete frame as a new Float32Array it may keep.
  constructor(on_frame) {
    this.on_frame = on_frame;
    this.frame = new Float32Array(frame_samples);
    this.fill = 0;
  }

  push(channels) {
    if (channels.length === 0) return;
    const left = channels[0];
    const right = channels.length > 1 ? channels[1] : channels[0];
    for (let i = 0; i < left.length; ++i) {
      this.frame[this.fill++] = left[i];
      this.frame[this.fill++] = right[i];
      if (this.fill === frame_samples) {
        this.on_frame(this.frame);
        this.frame = new Float32Array(frame_samples);
        this.fill = 0;
      }
    }
  }
}

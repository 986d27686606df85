// The capture worklet: cuts the microphone into 2.5 ms frames and posts each one on the port
// that the page hands over (the transport worker's); the Float32Array's buffer is transferred,
// not copied. Frames cut before that port arrives are dropped.

import { CaptureFramer } from './framer.js';

class CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.out = null;
    this.framer = new CaptureFramer((frame) => {
      if (this.out) this.out.postMessage(frame, [frame.buffer]);
    });
    this.port.onmessage = (event) => {
      if (event.data.type === 'port') this.out = event.data.port;
    };
  }

  process(inputs) {
    if (inputs.length > 0) this.framer.push(inputs[0]);
    return true;
  }
}

registerProcessor('ondara-capture', CaptureProcessor);

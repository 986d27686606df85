// The playback worklet: holds every peer's jitter buffer and playout, mixes them into the
// output each render quantum and reports the peers' figures to the page about ten times a
// second. Peers joining and leaving and their decoded frames come from the transport worker,
// on the port that the page hands over; volumes, the mute and recording requests come from the
// page on the node's own port.

import { PeerPlayout, mix } from './playout.js';

// Render quanta between two reports: 40 x 128 samples at 48 kHz is about 107 ms.
const quanta_per_report = 40;

class PlaybackProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.target_frames = options.processorOptions.target_frames;
    this.playouts = new Map();
    this.volumes = new Map();  // set by the page, possibly before the peer's first frame
    this.muted = false;
    this.quanta = 0;
    this.recording = null;  // {left, right, filled} while the page asked for the output
    this.port.onmessage = (event) => this.on_message(event.data);
  }

  on_message(message) {
    const playout = this.playouts.get(message.id);
    switch (message.type) {
      case 'port':
        message.port.onmessage = (event) => this.on_message(event.data);
        break;
      case 'add-peer': {
        const added = new PeerPlayout(this.target_frames, currentTime * 1000);
        added.volume = this.volumes.get(message.id) ?? 1;
        this.playouts.set(message.id, added);
        break;
      }
      case 'remove-peer':
        this.playouts.delete(message.id);
        this.volumes.delete(message.id);
        break;
      case 'frame':
        if (playout) playout.jitter.insert(message.sequence, message.samples);
        break;
      case 'volume':
        this.volumes.set(message.id, message.volume);
        if (playout) playout.volume = message.volume;
        break;
      case 'mute':
        this.muted = message.muted;
        break;
      case 'record':
        this.recording = { left: new Float32Array(message.pairs), right: new Float32Array(message.pairs), filled: 0 };
        break;
    }
  }

  process(inputs, outputs) {
    const [left, right] = outputs[0];
    mix(this.playouts.values(), left, right, this.muted, currentTime * 1000);
    if (this.recording) this.record(left, right);
    if (++this.quanta % quanta_per_report === 0) this.report();
    return true;
  }

  record(left, right) {
    const recording = this.recording;
    const count = Math.min(left.length, recording.left.length - recording.filled);
    recording.left.set(left.subarray(0, count), recording.filled);
    recording.right.set(right.subarray(0, count), recording.filled);
    recording.filled += count;
    if (recording.filled < recording.left.length) return;
    this.port.postMessage({ type: 'recorded', left: recording.left, right: recording.right },
                          [recording.left.buffer, recording.right.buffer]);
    this.recording = null;
  }

  report() {
    const peers = [];
    for (const [id, playout] of this.playouts) {
      const jitter = playout.jitter;
      peers.push({
        id,
        level: playout.level,
        held: jitter.held,
        target: jitter.target,
        concealed: jitter.concealed,
        underruns: jitter.underruns,
        received: jitter.received,
      });
    }
    this.port.postMessage({ type: 'stats', peers });
  }
}

registerProcessor('ondara-playback', PlaybackProcessor);

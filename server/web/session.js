// One browser participant's session, as the page's main thread holds it: the audio context
// with the microphone, the capture and playback worklets, and the transport worker that does
// the networking and the coding (transport-worker.js). The capture worklet hands its frames
// straight to the worker, and the worker its decoded frames straight to the playback worklet,
// so that nothing on the audio's way waits for the page to draw. This object keeps what the
// screen shows, updated from both.

import { codec_pcm16, sample_rate } from './codec.js';
import { signaling_url } from './signaling.js';

export { opus_supported } from './opus.js';

const jitter_target_frames = 2;
const max_log_lines = 200;

export class Session {
  // room, name: as joined; pcm16: send uncompressed frames even where Opus is offered.
  constructor({ room, name, pcm16 }) {
    this.room = room;
    this.name = name;
    this.pcm16 = pcm16;
    this.codec = codec_pcm16;
    this.my_id = 0;
    this.joined = false;
    this.mic_level = 0;
    this.send_level = 1000;
    this.muted = false;
    this.peers = new Map();  // id -> what a participant card shows
    this.volumes = new Map();
    this.log = [];
    this.recorded = [];
  }

  log_line(line) {
    this.log.push(line);
    if (this.log.length > max_log_lines) this.log.shift();
    console.log(line);
  }

  // Opens the audio side and starts the transport worker, which joins; returns once audio runs
  // (the join goes on). Throws an Error whose message says what failed; nothing is left running then.
  async start() {
    try {
      await this.start_audio();
    } catch (error) {
      this.stop_audio();
      throw error;
    }
    const capture = new MessageChannel();
    const playback = new MessageChannel();
    this.capture.port.postMessage({ type: 'port', port: capture.port1 }, [capture.port1]);
    this.playback.port.postMessage({ type: 'port', port: playback.port1 }, [playback.port1]);
    this.worker = new Worker(new URL('./transport-worker.js', import.meta.url), { type: 'module' });
    this.worker.onmessage = (event) => this.on_worker_message(event.data);
    this.worker.onerror = (event) => this.log_line(`transport: ${event.message}`);
    this.worker.postMessage({
      type: 'start',
      url: signaling_url(window.location),
      room: this.room,
      name: this.name,
      pcm16: this.pcm16,
      capture_port: capture.port2,
      playback_port: playback.port2,
    }, [capture.port2, playback.port2]);
  }

  async start_audio() {
    if (!window.isSecureContext || !navigator.mediaDevices) {
      throw new Error('microphone: the page needs https (or localhost)');
    }
    this.context = new AudioContext({ sampleRate: sample_rate, latencyHint: 'interactive' });
    await this.context.audioWorklet.addModule('capture-processor.js');
    await this.context.audioWorklet.addModule('playback-processor.js');
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } },
      });
    } catch (error) {
      throw new Error(`microphone: ${error.message || error.name}`);
    }
    this.capture = new AudioWorkletNode(this.context, 'ondara-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
    this.source = this.context.createMediaStreamSource(this.stream);
    this.source.connect(this.capture);
    this.playback = new AudioWorkletNode(this.context, 'ondara-playback', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { target_frames: jitter_target_frames },
    });
    this.playback.port.onmessage = (event) => this.on_playback_message(event.data);
    this.playback.connect(this.context.destination);
    await this.context.resume();
  }

  // Leaves: the worker closes the WebSocket (the server tells the others) and the audio stops.
  leave() {
    this.joined = false;
    if (this.worker) this.worker.postMessage({ type: 'leave' });
    this.stop_audio();
  }

  stop_audio() {
    if (this.stream) for (const track of this.stream.getTracks()) track.stop();
    if (this.context && this.context.state !== 'closed') this.context.close();
  }

  set_send_level(permille) {
    this.send_level = permille;
    this.worker.postMessage({ type: 'send-level', permille });
  }

  set_muted(muted) {
    this.muted = muted;
    this.playback.port.postMessage({ type: 'mute', muted });
  }

  set_volume(id, permille) {
    this.volumes.set(id, permille);
    const peer = this.peers.get(id);
    if (peer) peer.volume = permille;
    this.playback.port.postMessage({ type: 'volume', id, volume: permille / 1000 });
  }

  // The next `pairs` stereo pairs that the page plays, as {left, right} Float32Arrays.
  record_output(pairs) {
    return new Promise((resolve) => {
      this.recorded.push(resolve);
      this.playback.port.postMessage({ type: 'record', pairs });
    });
  }

  on_worker_message(message) {
    if (message.type === 'log') {
      this.log_line(message.line);
      return;
    }
    this.my_id = message.my_id;
    this.joined = message.joined;
    this.codec = message.codec;
    this.mic_level = message.mic_level;
    // Peer records are kept, not replaced, so that what the screen holds stays current.
    const present = new Set(message.peers.map((figures) => figures.id));
    for (const id of this.peers.keys()) if (!present.has(id)) this.peers.delete(id);
    for (const figures of message.peers) {
      const peer = this.peers.get(figures.id);
      if (peer) {
        Object.assign(peer, figures);
      } else {
        this.peers.set(figures.id, {
          level: 0, held: 0, target: jitter_target_frames, concealed: 0, underruns: 0, received: 0,
          volume: this.volumes.get(figures.id) ?? 1000, ...figures,
        });
      }
    }
  }

  on_playback_message(message) {
    if (message.type === 'recorded') {
      const resolve = this.recorded.shift();
      if (resolve) resolve({ left: message.left, right: message.right });
      return;
    }
    for (const figures of message.peers) {
      const peer = this.peers.get(figures.id);
      if (peer) Object.assign(peer, figures);
    }
  }
}

// The page's network and codec side, in a worker of its own so that drawing the page never
// holds up audio: the signaling WebSocket (which also carries this participant's audio, pings
// and pongs as binary messages), encoding each captured frame (Opus through WebCodecs, or
// PCM16) and sending it to every peer, decoding received frames for the playback worklet,
// answering pings and measuring round trips.
//
// Messages from the page: {type: "start", url, room, name, pcm16, capture_port, playback_port},
// {type: "send-level", permille}, {type: "leave"}. To the page: {type: "log", line} for each
// log line and {type: "state", ...} about ten times a second and after every change of peers.
// The capture worklet posts its frames on capture_port; this worker posts peers and decoded
// frames to the playback worklet on playback_port.

import { decode_packet, encode_packet } from './packet.js';
import { codec_opus, codec_pcm16, decode_pcm16, encode_pcm16, frame_duration_us, frame_pairs, is_pcm16, sample_rate } from './codec.js';
import { AudioSequencer, apply_send_level } from './sender.js';
import { decoded_samples, opus_decoder_config, opus_encoder_config, opus_supported } from './opus.js';
import { is_desktop, join_message, parse_server_message } from './signaling.js';

const ping_interval_ms = 1000;
const state_interval_ms = 100;
const close_wait_ms = 1000;
// Audio that cannot leave at once is dropped rather than queued: it would only arrive late.
const max_buffered_bytes = 64 * 1024;

function now_us() {
  return BigInt(Math.floor(performance.now() * 1000));
}

class Transport {
  constructor(start) {
    this.room = start.room;
    this.name = start.name;
    this.codec = codec_pcm16;
    this.my_id = 0;
    this.joined = false;
    this.running = true;
    this.mic_level = 0;
    this.send_level = 1000;
    this.peers = new Map();     // id -> {id, name, transport, rtt_us}
    this.decoders = new Map();  // id -> {decoder, pending sequence numbers, chunk_us}
    this.sequencer = new AudioSequencer();
    this.capture_us = 0;
    this.playback = start.playback_port;
    start.capture_port.onmessage = (event) => this.on_capture_frame(event.data);
    this.state_timer = setInterval(() => this.post_state(), state_interval_ms);
    this.ping_timer = setInterval(() => this.ping_peers(), ping_interval_ms);
    this.start_encoder(start.pcm16).finally(() => this.connect(start.url));
  }

  log_line(line) {
    postMessage({ type: 'log', line });
  }

  post_state() {
    postMessage({
      type: 'state',
      my_id: this.my_id,
      joined: this.joined,
      codec: this.codec,
      mic_level: this.mic_level,
      peers: [...this.peers.values()].map((peer) => ({ ...peer })),
    });
  }

  async start_encoder(pcm16) {
    if (pcm16) return;
    if (!(await opus_supported())) {
      this.log_line('opus: 2.5 ms frames not offered by this browser, sending PCM16');
      return;
    }
    this.encoder = new AudioEncoder({
      output: (chunk) => this.on_encoded(chunk),
      error: (error) => this.fall_back_to_pcm16(`opus encoder: ${error.message}`),
    });
    this.encoder.configure(opus_encoder_config);
    this.codec = codec_opus;
  }

  fall_back_to_pcm16(reason) {
    if (this.codec === codec_pcm16) return;
    this.codec = codec_pcm16;
    this.log_line(`${reason}, sending PCM16`);
    if (this.encoder && this.encoder.state !== 'closed') this.encoder.close();
  }

  connect(url) {
    if (!this.running) return;
    this.log_line(`connecting to ${url} ...`);
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onopen = () => this.ws.send(join_message(this.room, this.name));
    this.ws.onmessage = (event) => this.on_ws_message(event.data);
    this.ws.onclose = (event) => {
      if (!this.running) return;
      this.joined = false;
      this.log_line(`シグナリング切断: ${event.reason || `connection closed (${event.code})`}`);
      this.post_state();
    };
  }

  // Sends the close frame, then ends the worker once the server has answered it (or after a
  // second at most).
  leave() {
    this.running = false;
    clearInterval(this.state_timer);
    clearInterval(this.ping_timer);
    for (const id of this.decoders.keys()) this.remove_decoder(id);
    if (this.encoder && this.encoder.state !== 'closed') this.encoder.close();
    if (!this.ws) {
      close();
      return;
    }
    this.ws.onclose = () => close();
    this.ws.close();
    setTimeout(() => close(), close_wait_ms);
  }

  on_capture_frame(frame) {
    // Nothing is sent, and the meter stays, until the server has given this page its id.
    if (this.my_id === 0 || !this.running) return;
    this.mic_level = apply_send_level(frame, this.send_level, this.mic_level);
    if (this.codec === codec_pcm16) {
      this.send_audio(codec_pcm16, encode_pcm16(frame));
      return;
    }
    const data = new AudioData({
      format: 'f32',
      sampleRate: sample_rate,
      numberOfFrames: frame_pairs,
      numberOfChannels: 2,
      timestamp: this.capture_us,
      data: frame,
    });
    this.capture_us += frame_duration_us;
    this.encoder.encode(data);
    data.close();
  }

  on_encoded(chunk) {
    if (this.codec !== codec_opus) return;
    // A browser that takes the 2.5 ms setting but encodes longer frames would be heard as
    // silence by the desktop client, which decodes 2.5 ms frames only.
    if (chunk.duration && chunk.duration !== frame_duration_us) {
      this.fall_back_to_pcm16(`opus: the browser encodes ${chunk.duration} µs frames`);
      return;
    }
    const payload = new Uint8Array(chunk.byteLength);
    chunk.copyTo(payload);
    this.send_audio(codec_opus, payload);
  }

  send_audio(codec, payload) {
    const packet = this.sequencer.next_packet(this.my_id, codec, payload);
    for (const id of this.peers.keys()) this.send_forward(id, packet);
  }

  send_forward(target_id, inner) {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN || ws.bufferedAmount > max_buffered_bytes) return;
    ws.send(encode_packet({ kind: 'relay_forward', target_id, inner }));
  }

  ping_peers() {
    if (this.my_id === 0) return;
    const ping = encode_packet({ kind: 'ping', sender_id: this.my_id, sent_us: now_us() });
    for (const id of this.peers.keys()) this.send_forward(id, ping);
  }

  on_ws_message(data) {
    if (typeof data === 'string') {
      this.on_signaling(parse_server_message(data));
      return;
    }
    const packet = decode_packet(new Uint8Array(data));
    if (!packet || packet.sender_id === 0) return;
    if (packet.kind === 'audio') {
      this.on_audio(packet);
    } else if (packet.kind === 'ping' && this.my_id !== 0) {
      const pong = { kind: 'pong', sender_id: this.my_id, echoed_us: packet.sent_us, responder_us: now_us() };
      this.send_forward(packet.sender_id, encode_packet(pong));
    } else if (packet.kind === 'pong') {
      const peer = this.peers.get(packet.sender_id);
      const elapsed = now_us() - packet.echoed_us;
      if (peer) peer.rtt_us = elapsed > 0n ? Number(elapsed) : 0;
    }
  }

  on_audio(packet) {
    const id = packet.sender_id;
    if (!this.peers.has(id)) return;
    if (is_pcm16(packet.codec)) {
      this.post_frame(id, packet.sequence, decode_pcm16(packet.payload));
    } else if (packet.payload.length === 0) {
      // An empty Opus payload is a frame to conceal.
      this.post_frame(id, packet.sequence, null);
    } else {
      this.decode_opus(id, packet.sequence, packet.payload);
    }
  }

  decode_opus(id, sequence, payload) {
    let entry = this.decoders.get(id);
    if (!entry || entry.decoder.state === 'closed') entry = this.make_decoder(id);
    entry.pending.push(sequence);
    entry.chunk_us += frame_duration_us;
    entry.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: entry.chunk_us, data: payload }));
  }

  make_decoder(id) {
    // Outputs come back in the order of the inputs, so the pending numbers name them.
    const entry = { pending: [], chunk_us: 0 };
    entry.decoder = new AudioDecoder({
      output: (data) => {
        const sequence = entry.pending.shift();
        const samples = decoded_samples(data);
        data.close();
        if (sequence !== undefined) this.post_frame(id, sequence, samples);
      },
      // A failed decoder is closed for good; the next packet makes a new one.
      error: () => {
        entry.pending.length = 0;
      },
    });
    entry.decoder.configure(opus_decoder_config);
    this.decoders.set(id, entry);
    return entry;
  }

  remove_decoder(id) {
    const entry = this.decoders.get(id);
    if (entry && entry.decoder.state !== 'closed') entry.decoder.close();
    this.decoders.delete(id);
  }

  post_frame(id, sequence, samples) {
    if (!this.running || !this.peers.has(id)) return;
    this.playback.postMessage({ type: 'frame', id, sequence, samples }, samples ? [samples.buffer] : []);
  }

  on_signaling(message) {
    if (!message) return;
    if (message.type === 'joined') {
      this.my_id = message.id;
      for (const peer of message.peers) this.add_peer(peer);
      this.joined = true;
      this.log_line(`joined room ${this.room} as ${this.name} (id=${this.my_id}, ${this.peers.size} peers)`);
    } else if (message.type === 'peer-joined') {
      this.add_peer(message.peer);
    } else if (message.type === 'peer-left') {
      this.remove_peer(message.id);
    }
    this.post_state();
  }

  add_peer(descriptor) {
    this.remove_decoder(descriptor.id);
    this.peers.set(descriptor.id, { ...descriptor, rtt_us: 0 });
    this.playback.postMessage({ type: 'add-peer', id: descriptor.id });
    const kind = is_desktop(descriptor.transport) ? 'アプリ' : 'ブラウザ';
    this.log_line(`peer joined: ${descriptor.name}#${descriptor.id} (${kind})`);
  }

  remove_peer(id) {
    const peer = this.peers.get(id);
    if (!peer) return;
    this.peers.delete(id);
    this.remove_decoder(id);
    this.playback.postMessage({ type: 'remove-peer', id });
    this.log_line(`peer left: ${peer.name}#${id}`);
  }
}

let transport = null;

onmessage = (event) => {
  const message = event.data;
  if (message.type === 'start' && !transport) {
    transport = new Transport(message);
  } else if (message.type === 'send-level' && transport) {
    transport.send_level = message.permille;
  } else if (message.type === 'leave' && transport) {
    transport.leave();
  }
};

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  decode_pcm16, encode_pcm16, frame_samples, interleave_decoded, is_pcm16,
} from '../codec.js';
import { AudioSequencer, apply_send_level } from '../sender.js';
import { decode_packet } from '../packet.js';

const frame_of = (value) => new Float32Array(frame_samples).fill(value);
const int16_at = (bytes, index) => new DataView(bytes.buffer).getInt16(2 * index, true);

test('PCM16 encoding clamps, scales by 32767 and truncates toward zero', () => {
  const cases = [
    { sample: 1.5, encoded: 32767 },
    { sample: 1, encoded: 32767 },
    { sample: -1, encoded: -32767 },
    { sample: -2, encoded: -32767 },
    { sample: 0.5, encoded: 16383 },
    { sample: -0.5, encoded: -16383 },
    { sample: 1 / 32767 - 1e-9, encoded: 0 },
    { sample: 0, encoded: 0 },
  ];
  for (const c of cases) {
    const bytes = encode_pcm16(frame_of(c.sample));
    assert.equal(bytes.length, 480);
    assert.equal(int16_at(bytes, 0), c.encoded, `sample ${c.sample}`);
    assert.equal(int16_at(bytes, 239), c.encoded, `sample ${c.sample}, last`);
  }
});

test('PCM16 decoding divides by 32768 and always yields one whole frame', () => {
  const cases = [
    { what: 'full frame of -1.0', payload: encode_pcm16(frame_of(-1)), value: -32767 / 32768, count: 240 },
    { what: '100 bytes: 50 samples, then silence', payload: encode_pcm16(frame_of(0.5)).subarray(0, 100), value: 16383 / 32768, count: 50 },
    { what: 'odd trailing byte ignored', payload: encode_pcm16(frame_of(0.5)).subarray(0, 7), value: 16383 / 32768, count: 3 },
    { what: 'empty payload', payload: new Uint8Array(0), value: 0, count: 0 },
    { what: 'longer payload cut at 240', payload: new Uint8Array(600).fill(0x80), value: -32640 / 32768, count: 240 },
  ];
  for (const c of cases) {
    const samples = decode_pcm16(c.payload);
    assert.equal(samples.length, 240, c.what);
    for (let i = 0; i < 240; ++i) {
      assert.equal(samples[i], i < c.count ? Math.fround(c.value) : 0, `${c.what}, sample ${i}`);
    }
  }
});

test('only codec bits 0-1 equal to 1 mean PCM16', () => {
  const cases = [[5, true], [1, true], [0xfd, true], [4, false], [0, false], [2, false], [3, false], [7, false]];
  for (const [byte, pcm16] of cases) assert.equal(is_pcm16(byte), pcm16, `codec byte ${byte}`);
});

test('decoded planes interleave; a single plane plays on both sides; an oversized frame is silence', () => {
  assert.deepEqual(interleave_decoded([Float32Array.of(1, 2), Float32Array.of(-1, -2)], 2), Float32Array.of(1, -1, 2, -2));
  assert.deepEqual(interleave_decoded([Float32Array.of(0.5)], 1), Float32Array.of(0.5, 0.5));
  assert.deepEqual(interleave_decoded([new Float32Array(240).fill(1), new Float32Array(240).fill(1)], 240), frame_of(0));
});

test('the send level scales and clamps except at exactly unity; the meter decays by 0.9', () => {
  const cases = [
    { what: 'unity leaves 1.5 unclamped', level: 1000, sample: 1.5, sent: 1.5, previous: 0, meter: 1.5 },
    { what: 'half of full scale', level: 500, sample: 1, sent: 0.5, previous: 0, meter: 0.5 },
    { what: 'double is clamped', level: 2000, sample: 0.8, sent: 1, previous: 0, meter: 1 },
    { what: 'zero silences', level: 0, sample: 0.8, sent: 0, previous: 0, meter: 0 },
    { what: 'quieter frame lets the meter decay', level: 1000, sample: 0.1, sent: 0.1, previous: 1, meter: 0.9 },
    { what: 'negative peak counts by magnitude', level: 1000, sample: -0.7, sent: -0.7, previous: 0.5, meter: 0.7 },
  ];
  for (const c of cases) {
    const frame = frame_of(c.sample);
    const meter = apply_send_level(frame, c.level, c.previous);
    assert.equal(frame[0], Math.fround(c.sent), c.what);
    assert.ok(Math.abs(meter - c.meter) < 1e-6, `${c.what}: meter ${meter}`);
  }
});

test('frames are numbered from 0, the sequence wraps after 65535 and the timestamp steps by 120', () => {
  const sequencer = new AudioSequencer();
  const first = decode_packet(sequencer.next_packet(9, 5, new Uint8Array(480)));
  assert.deepEqual([first.sender_id, first.sequence, first.timestamp, first.codec, first.payload.length], [9, 0, 0, 5, 480]);
  for (let i = 1; i < 65536; ++i) sequencer.next_packet(9, 4, new Uint8Array(0));
  const wrapped = decode_packet(sequencer.next_packet(9, 4, Uint8Array.of(1)));
  assert.equal(wrapped.sequence, 0);
  assert.equal(wrapped.timestamp, 65536 * 120);
  const next = decode_packet(sequencer.next_packet(9, 4, Uint8Array.of(1)));
  assert.equal(next.sequence, 1);
  assert.equal(next.timestamp, 65537 * 120);
});

test('the timestamp wraps at 2^32', () => {
  const sequencer = new AudioSequencer();
  sequencer.timestamp = 2 ** 32 - 120;
  assert.equal(decode_packet(sequencer.next_packet(1, 4, Uint8Array.of())).timestamp, 2 ** 32 - 120);
  assert.equal(decode_packet(sequencer.next_packet(1, 4, Uint8Array.of())).timestamp, 0);
});

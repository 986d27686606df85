import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PeerPlayout, SampleQueue, mix } from '../playout.js';
import { CaptureFramer } from '../framer.js';
import { decode_pcm16, encode_pcm16, frame_samples } from '../codec.js';

const frame_of = (left, right = left) => {
  const frame = new Float32Array(frame_samples);
  for (let i = 0; i < frame_samples; i += 2) {
    frame[i] = left;
    frame[i + 1] = right;
  }
  return frame;
};

// A peer whose buffer (target 1) holds the given frames under sequence 0, 1, ...
function peer_with(frames, volume = 1) {
  const playout = new PeerPlayout(1, 0);
  frames.forEach((frame, i) => playout.jitter.insert(i, frame));
  playout.volume = volume;
  return playout;
}

function render(playouts, pairs, muted = false) {
  const left = new Float32Array(pairs);
  const right = new Float32Array(pairs);
  mix(playouts, left, right, muted, 0);
  return { left, right };
}

test('no peers gives exact silence', () => {
  const { left, right } = render([], 128);
  assert.deepEqual([...left, ...right], new Array(256).fill(0));
});

test('peers add up after their volumes, the output clips and the meter keeps the unclipped peak', () => {
  const cases = [
    { what: 'volume 200 % of 0.8', peers: [[0.8, 2]], out: 1, level: 1.6 },
    { what: 'volume 50 %', peers: [[0.8, 0.5]], out: 0.4, level: 0.4 },
    { what: 'volume 0', peers: [[0.8, 0]], out: 0, level: 0 },
    { what: 'two peers sum', peers: [[0.3, 1], [0.2, 1]], out: 0.5, level: 0.3 },
    { what: 'negative sum clips at -1', peers: [[-0.7, 1], [-0.7, 1]], out: -1, level: 0.7 },
  ];
  for (const c of cases) {
    const playouts = c.peers.map(([value, volume]) => peer_with([frame_of(value)], volume));
    const { left, right } = render(playouts, 100);
    assert.ok(Math.abs(left[0] - c.out) < 1e-6 && Math.abs(right[99] - c.out) < 1e-6, `${c.what}: ${left[0]}`);
    assert.ok(Math.abs(playouts[0].level - c.level) < 1e-6, `${c.what}: level ${playouts[0].level}`);
  }
});

test('muted output is silent while peers are still drained and metered', () => {
  const playout = peer_with([frame_of(0.5), frame_of(0.5)]);
  const { left } = render([playout], 128, true);
  assert.deepEqual([...left], new Array(128).fill(0));
  assert.ok(Math.abs(playout.level - 0.5) < 1e-6);
  assert.equal(playout.jitter.held, 0);
});

test('a quantum needing more than one frame pulls two and keeps the rest for the next one', () => {
  const playout = peer_with([frame_of(0.1), frame_of(0.2), frame_of(0.3)]);
  const first = render([playout], 128);
  assert.equal(playout.queue.size, 2 * (240 - 128));
  assert.ok(Math.abs(first.left[119] - 0.1) < 1e-6 && Math.abs(first.left[120] - 0.2) < 1e-6);
  const second = render([playout], 128);
  assert.ok(Math.abs(second.left[111] - 0.2) < 1e-6 && Math.abs(second.left[112] - 0.3) < 1e-6);
});

test('the meter decays by 0.97 per quantum once the peer goes quiet', () => {
  const playout = peer_with([frame_of(1), frame_of(0)]);
  render([playout], 120);
  render([playout], 120);
  assert.ok(Math.abs(playout.level - 0.97) < 1e-6);
});

test('a short PCM16 payload plays its samples, then silence for the rest of the frame', () => {
  const payload = encode_pcm16(frame_of(0.5)).subarray(0, 100);
  const playout = peer_with([decode_pcm16(payload)]);
  const { left, right } = render([playout], 120);
  assert.ok(Math.abs(left[24] - 16383 / 32768) < 1e-6 && Math.abs(right[24] - 16383 / 32768) < 1e-6);
  assert.equal(left[25], 0);
  assert.equal(right[119], 0);
});

test('a lost frame replays the last one fading to silence; a second loss in a row is silent', () => {
  const playout = new PeerPlayout(1, 0);
  playout.jitter.insert(0, frame_of(0.8, -0.8));
  playout.jitter.insert(3, frame_of(0.5));
  const { left, right } = render([playout], 360);
  assert.ok(Math.abs(left[0] - 0.8) < 1e-6);
  assert.ok(Math.abs(left[120] - 0.8) < 1e-6 && Math.abs(right[120] + 0.8) < 1e-6, 'fade starts at full level');
  assert.ok(Math.abs(left[180] - 0.4) < 1e-6, 'half way through the fade');
  assert.ok(Math.abs(left[239]) < 0.01);
  assert.deepEqual([...left.subarray(240, 360)], new Array(120).fill(0), 'second loss');
  assert.equal(playout.jitter.concealed, 2);
  assert.ok(Math.abs(render([playout], 120).left[0] - 0.5) < 1e-6);
});

test('an empty Opus payload (a null frame) is concealed like a loss', () => {
  const playout = peer_with([frame_of(0.6), null]);
  const { left } = render([playout], 240);
  assert.ok(Math.abs(left[120] - 0.6) < 1e-6);
  assert.equal(playout.jitter.concealed, 0);
});

test('the sample queue grows past its capacity and keeps order', () => {
  const queue = new SampleQueue(4);
  queue.push(Float32Array.of(1, 2, 3));
  assert.equal(queue.shift(), 1);
  queue.push(Float32Array.of(4, 5, 6, 7, 8));
  const out = [];
  while (queue.size > 0) out.push(queue.shift());
  assert.deepEqual(out, [2, 3, 4, 5, 6, 7, 8]);
  assert.equal(queue.shift(), 0);
});

test('capture frames are 120 stereo pairs: mono on both sides, only the first two of more channels', () => {
  const cases = [
    { what: 'mono', channels: [Float32Array.from({ length: 128 }, (_, i) => i)], left: (i) => i, right: (i) => i },
    {
      what: 'six channels',
      channels: [0, 1, 2, 3, 4, 5].map((c) => new Float32Array(128).fill(c + 1)),
      left: () => 1,
      right: () => 2,
    },
  ];
  for (const c of cases) {
    const frames = [];
    const framer = new CaptureFramer((frame) => frames.push(frame));
    framer.push(c.channels);
    framer.push([]);
    assert.equal(frames.length, 1, c.what);
    assert.equal(frames[0].length, 240, c.what);
    for (const i of [0, 57, 119]) {
      assert.equal(frames[0][2 * i], c.left(i), `${c.what} pair ${i}`);
      assert.equal(frames[0][2 * i + 1], c.right(i), `${c.what} pair ${i}`);
    }
    framer.push(c.channels);
    assert.equal(frames.length, 2, c.what);
    assert.equal(frames[1][0], c.left(120), `${c.what}: the next frame continues where the last left off`);
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { JitterBuffer, max_target_frames } from '../jitter-buffer.js';

// A clock old enough that the first dry run may raise the target at once.
const old_clock_ms = 100000;
const base = 65536;  // extended number of sequence 0 when it is the first frame

const frame = (n) => `f${n}`;

function insert_all(buffer, sequences) {
  for (const s of sequences) buffer.insert(s & 0xffff, frame(s));
}

function pull_frames(buffer, count, now_ms) {
  const out = [];
  for (let i = 0; i < count; ++i) {
    const result = buffer.pull(now_ms);
    out.push(result.kind === 'frame' ? result.frame : result.kind);
  }
  return out;
}

test('waits for the target, then plays from the lowest number whatever the arrival order', () => {
  const cases = [
    { what: 'in order', target: 2, arrivals: [10, 11], pulls: ['empty', 'f10', 'f11'], pull_after: 1 },
    { what: 'second arrival is older', target: 2, arrivals: [11, 10], pulls: ['empty', 'f10', 'f11'], pull_after: 1 },
    { what: 'target 0 counts as 1', target: 0, arrivals: [5], pulls: ['empty', 'f5'], pull_after: 0 },
    { what: 'target 3', target: 3, arrivals: [7, 9, 8], pulls: ['empty', 'f7', 'f8', 'f9'], pull_after: 2 },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(c.target, 0);
    assert.equal(buffer.pull(0).kind, 'empty', c.what);
    insert_all(buffer, c.arrivals.slice(0, c.pull_after));
    const results = [buffer.pull(0).kind];
    insert_all(buffer, c.arrivals.slice(c.pull_after));
    results.push(...pull_frames(buffer, c.arrivals.length, 0));
    assert.deepEqual(results, c.pulls, c.what);
  }
});

test('sequence numbers extend across the 16-bit wrap in both arrival orders', () => {
  const cases = [
    { what: '65535 then 0', arrivals: [65535, 0], order: ['f65535', 'f0'] },
    { what: '0 arriving before 65535', arrivals: [0, 65535], order: ['f65535', 'f0'] },
    { what: 'run across the wrap', arrivals: [65534, 65535, 0, 1], order: ['f65534', 'f65535', 'f0', 'f1'] },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(c.arrivals.length, 0);
    for (const s of c.arrivals) buffer.insert(s, frame(s));
    assert.deepEqual(pull_frames(buffer, c.order.length, 0), c.order, c.what);
    assert.equal(buffer.concealed, 0, c.what);
  }
});

test('the first frame is numbered 65536 plus its sequence', () => {
  const buffer = new JitterBuffer(1, 0);
  buffer.insert(7, frame(7));
  buffer.pull(0);
  assert.equal(buffer.next, base + 8);
});

test('a frame whose turn has passed counts as late and is never played; a duplicate replaces', () => {
  const buffer = new JitterBuffer(2, 0);
  insert_all(buffer, [10, 11]);
  assert.deepEqual(pull_frames(buffer, 1, 0), ['f10']);
  buffer.insert(10, 'again');
  buffer.insert(9, 'older');
  assert.equal(buffer.late, 2);
  buffer.insert(12, 'first');
  buffer.insert(12, 'second');
  assert.equal(buffer.received, 4);
  assert.deepEqual(pull_frames(buffer, 3, 0), ['f11', 'second', 'empty']);
});

test('a missing frame with newer ones held is lost; the one after it plays next', () => {
  const buffer = new JitterBuffer(2, 0);
  insert_all(buffer, [10, 11, 13]);
  assert.deepEqual(pull_frames(buffer, 2, 0), ['f10', 'f11']);
  assert.equal(buffer.next, base + 12);
  assert.deepEqual(pull_frames(buffer, 1, 0), ['lost']);
  assert.equal(buffer.concealed, 1);
  assert.deepEqual(pull_frames(buffer, 1, 0), ['f13']);
});

test('far behind the sender, playback jumps to the target behind the newest frame, counting nothing', () => {
  const buffer = new JitterBuffer(2, 0);
  insert_all(buffer, [98, 99]);
  pull_frames(buffer, 2, 0);
  assert.equal(buffer.next, base + 100);
  insert_all(buffer, [105, 106, 107, 108, 109, 110, 111, 112, 113, 114]);
  assert.deepEqual(pull_frames(buffer, 1, 0), ['f112']);
  assert.equal(buffer.held, 2);
  assert.equal(buffer.concealed, 0);
  assert.deepEqual(pull_frames(buffer, 2, 0), ['f113', 'f114']);
});

test('a lag of exactly target + 8 does not jump', () => {
  const buffer = new JitterBuffer(2, 0);
  insert_all(buffer, [98, 99]);
  pull_frames(buffer, 2, 0);
  insert_all(buffer, [101, 102, 103, 104, 105, 106, 107, 108, 109, 110]);
  assert.deepEqual(pull_frames(buffer, 2, 0), ['lost', 'f101']);
});

test('at most target + 8 frames are held, the oldest dropped first', () => {
  const buffer = new JitterBuffer(2, 0);
  insert_all(buffer, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.equal(buffer.held, 10);
  assert.deepEqual(pull_frames(buffer, 1, 0), ['f3']);
});

test('running dry raises the target at most once per 500 ms and never past 60', () => {
  const cases = [
    { what: 'two dry runs 400 ms apart', start_target: 2, dry_at: [1000, 1400], target: 3, underruns: 2 },
    { what: 'two dry runs 501 ms apart', start_target: 2, dry_at: [1000, 1501], target: 4, underruns: 2 },
    { what: 'exactly 500 ms apart', start_target: 2, dry_at: [1000, 1500], target: 3, underruns: 2 },
    { what: 'at the upper bound', start_target: max_target_frames, dry_at: [1000], target: 60, underruns: 1 },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(c.start_target, old_clock_ms);
    let sequence = 0;
    for (const at of c.dry_at) {
      const now = old_clock_ms + at;
      while (buffer.held < buffer.target) buffer.insert(sequence, frame(sequence++));
      while (buffer.pull(now).kind !== 'empty') {}
    }
    assert.equal(buffer.target, c.target, c.what);
    assert.equal(buffer.underruns, c.underruns, c.what);
  }
});

test('a clock younger than 10 s waits a raise interval after creation before the first raise', () => {
  const cases = [
    { created_ms: 0, dry_ms: 400, target: 2 },
    { created_ms: 0, dry_ms: 501, target: 3 },
    { created_ms: 10000, dry_ms: 10001, target: 3 },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(2, c.created_ms);
    insert_all(buffer, [1, 2]);
    pull_frames(buffer, 3, c.dry_ms);
    assert.equal(buffer.target, c.target, `created at ${c.created_ms}, dry at ${c.dry_ms}`);
  }
});

test('refilling counts the frames missed since the stall as concealed, and nothing when it starts earlier', () => {
  const cases = [
    { what: 'refill four frames past the stall', refill: [504, 505], concealed: 4, first: 'f504' },
    { what: 'refill below the stall point', refill: [498, 499], concealed: 0, first: 'f498' },
    { what: 'refill at the stall point', refill: [500, 501], concealed: 0, first: 'f500' },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(2, 0);
    insert_all(buffer, [498, 499]);
    assert.deepEqual(pull_frames(buffer, 3, 0), ['f498', 'f499', 'empty'], c.what);
    assert.equal(buffer.underruns, 1, c.what);
    // Pulls while refilling change nothing.
    assert.deepEqual(pull_frames(buffer, 2, 0), ['empty', 'empty'], c.what);
    assert.equal(buffer.underruns, 1, c.what);
    buffer.late = 0;
    insert_all(buffer, c.refill);
    assert.deepEqual(pull_frames(buffer, 1, 0), [c.first], c.what);
    assert.equal(buffer.concealed, c.concealed, c.what);
  }
});

// Plays steadily at one frame per 2.5 ms from `from_ms` for `duration_ms`, keeping `spare`
// frames held after every pull (more while it must fill up to the target); returns the next
// sequence number to insert.
function play_steadily(buffer, sequence, from_ms, duration_ms, spare) {
  for (let now = from_ms; now <= from_ms + duration_ms; now += 2.5) {
    const needed = Math.max(spare + 1, buffer.next === null ? buffer.target : 0);
    while (buffer.held < needed) buffer.insert(sequence & 0xffff, frame(sequence++));
    assert.equal(buffer.pull(now).kind, 'frame');
  }
  return sequence;
}

test('after 5 s of clean playback with 2 or more spare frames the target drops by one and one frame is skipped', () => {
  const cases = [
    { what: '3 held after every pull', spare: 3, target: 2 },
    { what: '2 held after every pull', spare: 2, target: 2 },
    { what: 'only 1 spare', spare: 1, target: 3 },
  ];
  for (const c of cases) {
    const buffer = new JitterBuffer(2, old_clock_ms);
    // One dry run raises the target to 3, and spoils the first window.
    insert_all(buffer, [0, 1]);
    pull_frames(buffer, 3, old_clock_ms + 1000);
    assert.equal(buffer.target, 3, c.what);
    // The first window closes at the first pull 5 s after creation; the dry run spoilt it.
    let sequence = play_steadily(buffer, 2, old_clock_ms + 1000, 4000, c.spare);
    assert.equal(buffer.target, 3, `${c.what}: the spoilt window lowers nothing`);
    sequence = play_steadily(buffer, sequence, old_clock_ms + 5002.5, 4992.5, c.spare);
    assert.equal(buffer.target, 3, `${c.what}: not before another 5 s`);
    while (buffer.held < c.spare + 1) buffer.insert(sequence & 0xffff, frame(sequence++));
    const pulled_at = buffer.next;
    assert.equal(buffer.pull(old_clock_ms + 10000).kind, 'frame');
    assert.equal(buffer.target, c.target, c.what);
    const skipped = c.target === 2 ? 1 : 0;
    assert.equal(buffer.next, pulled_at + 1 + skipped, c.what);
  }
});

test('the target never drops below its configured minimum', () => {
  const buffer = new JitterBuffer(2, old_clock_ms);
  play_steadily(buffer, 0, old_clock_ms, 11000, 4);
  assert.equal(buffer.target, 2);
  assert.equal(buffer.concealed, 0);
});

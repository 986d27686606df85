// Measures recorded audio for the browser test: WAV reading, tone strength and the fake
// microphone's beeps.

import fs from 'node:fs';

// The first channel of a 32-bit float WAV file, with its sample rate.
export function read_float_wav(path) {
  const data = fs.readFileSync(path);
  let offset = 12;
  let format = null;
  while (offset + 8 <= data.length) {
    const id = data.toString('ascii', offset, offset + 4);
    const size = data.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      format = { tag: data.readUInt16LE(body), channels: data.readUInt16LE(body + 2), rate: data.readUInt32LE(body + 4) };
    } else if (id === 'data' && format) {
      if (format.tag !== 3) throw new Error(`${path}: not float samples (format ${format.tag})`);
      const frames = Math.floor(Math.min(size, data.length - body) / (4 * format.channels));
      const left = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) left[i] = data.readFloatLE(body + 4 * format.channels * i);
      return { rate: format.rate, samples: left };
    }
    offset = body + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

// Magnitude of the frequency component `hz` in `samples` (normalised by their count).
export function tone_magnitude(samples, hz, rate) {
  let re = 0;
  let im = 0;
  for (let i = 0; i < samples.length; ++i) {
    const phase = (2 * Math.PI * hz * i) / rate;
    re += samples[i] * Math.cos(phase);
    im += samples[i] * Math.sin(phase);
  }
  return Math.hypot(re, im) / samples.length;
}

// The mean of tone_magnitude over consecutive blocks of `block` samples: a tone that is cut
// into pieces with phase jumps between them (as dropouts and concealment do) still shows at
// its full strength in each piece.
export function blockwise_tone_magnitude(samples, hz, rate, block) {
  let sum = 0;
  let count = 0;
  for (let start = 0; start + block <= samples.length; start += block) {
    sum += tone_magnitude(samples.subarray(start, start + block), hz, rate);
    ++count;
  }
  return count === 0 ? 0 : sum / count;
}

export function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / Math.max(1, samples.length));
}

// The beeps in a recording: runs of loud 10 ms blocks, as {start, end} sample indices.
export function find_beeps(samples, rate, loud_rms = 0.2) {
  const block = Math.round(rate / 100);
  const beeps = [];
  let current = null;
  for (let start = 0; start + block <= samples.length; start += block) {
    const loud = rms(samples.subarray(start, start + block)) > loud_rms;
    if (loud && !current) current = { start, end: start + block };
    else if (loud) current.end = start + block;
    else if (current) {
      beeps.push(current);
      current = null;
    }
  }
  if (current) beeps.push(current);
  return beeps;
}

// The audio payload behind the codec byte, and the uncompressed PCM16 form of one frame.
// An audio frame is 120 stereo pairs, interleaved left, right: 240 samples, 2.5 ms at 48 kHz.

export const sample_rate = 48000;
export const frame_pairs = 120;
export const frame_samples = 2 * frame_pairs;
export const frame_duration_us = 2500;

// Codec bytes this page sends: bits 0-1 name the codec (0 Opus, 1 PCM16), bit 2 is set.
export const codec_opus = 4;
export const codec_pcm16 = 5;
export const pcm16_payload_bytes = 2 * frame_samples;

// Receivers look at bits 0-1 only: 1 is PCM16, and 0, 2 and 3 all mean Opus.
export function is_pcm16(codec_byte) {
  return (codec_byte & 3) === 1;
}

// One frame (240 floats) as 480 bytes of little-endian signed 16-bit samples: each sample
// clamped to [-1, 1], times 32767, truncated toward zero.
export function encode_pcm16(samples) {
  const bytes = new Uint8Array(pcm16_payload_bytes);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < frame_samples; ++i) {
    const clamped = Math.min(1, Math.max(-1, samples[i]));
    view.setInt16(2 * i, Number.isNaN(clamped) ? 0 : Math.trunc(clamped * 32767), true);
  }
  return bytes;
}

// A PCM16 payload as exactly one frame: the first 240 whole samples divided by 32768 (not
// 32767, so that -32768 maps to -1 exactly); a shorter payload is filled up with silence and a
// trailing odd byte is ignored.
export function decode_pcm16(payload) {
  const samples = new Float32Array(frame_samples);
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const count = Math.min(frame_samples, Math.floor(payload.length / 2));
  for (let i = 0; i < count; ++i) samples[i] = view.getInt16(2 * i, true) / 32768;
  return samples;
}

// Interleaves up to one frame of decoded planes (one Float32Array per channel; a single plane
// is played on both sides). A decoded frame longer than 120 pairs does not fit a frame and is
// heard as silence, as a 2.5 ms decoder would fail on it.
export function interleave_decoded(planes, pair_count) {
  if (pair_count > frame_pairs) return new Float32Array(frame_samples);
  const out = new Float32Array(2 * pair_count);
  const left = planes[0];
  const right = planes.length > 1 ? planes[1] : planes[0];
  for (let i = 0; i < pair_count; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

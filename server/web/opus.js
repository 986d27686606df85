// Opus through WebCodecs: the encoder settings of the desktop client (256 kbit/s, restricted
// low delay, 2.5 ms frames) and whether this browser offers them.

import { frame_duration_us, interleave_decoded, sample_rate } from './codec.js';

export const opus_encoder_config = Object.freeze({
  codec: 'opus',
  sampleRate: sample_rate,
  numberOfChannels: 2,
  bitrate: 256000,
  opus: { frameDuration: frame_duration_us, application: 'lowdelay' },
});

export const opus_decoder_config = Object.freeze({ codec: 'opus', sampleRate: sample_rate, numberOfChannels: 2 });

// Whether this browser encodes and decodes Opus in 2.5 ms frames. Works in a window or a worker.
export async function opus_supported() {
  if (typeof AudioEncoder === 'undefined' || typeof AudioDecoder === 'undefined') return false;
  try {
    const [encoder, decoder] = await Promise.all([
      AudioEncoder.isConfigSupported(opus_encoder_config),
      AudioDecoder.isConfigSupported(opus_decoder_config),
    ]);
    return encoder.supported === true && decoder.supported === true;
  } catch {
    return false;
  }
}

// One decoded AudioData as interleaved stereo samples (at most one frame; see interleave_decoded).
export function decoded_samples(data) {
  const channels = Math.min(2, data.numberOfChannels);
  const planes = [];
  for (let c = 0; c < channels; ++c) {
    const plane = new Float32Array(data.numberOfFrames);
    data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
    planes.push(plane);
  }
  return interleave_decoded(planes, data.numberOfFrames);
}

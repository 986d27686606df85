// WAV files for the virtual audio host: reading a 48 kHz file into stereo floats, and writing a
// float stereo 48 kHz file that stays playable while it grows. Neither is callback-safe (both do
// file I/O and allocate); any thread may call them, one at a time per WavWriter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace ondara {

inline constexpr std::uint32_t wav_rate_hz = 48000;

struct WavData {
  std::vector<float> samples;  // interleaved left, right; a mono file's channel is in both
  std::uint16_t file_channels = 2;

  std::size_t frames() const { return samples.size() / 2; }
};

// Reads a RIFF/WAVE file of 16-bit PCM or 32-bit IEEE float samples (plain or
// WAVE_FORMAT_EXTENSIBLE), 48000 Hz, one or two channels. Chunks other than "fmt " and "data"
// are skipped; 16-bit samples become s / 32768; non-finite float samples become 0; a partial
// last sample frame is dropped. Errors are "PATH: problem", e.g. "PATH: not a WAV file",
// "PATH: sample rate 44100 Hz, need 48000 Hz", "PATH: 24-bit samples not supported",
// "PATH: 'data' chunk runs past the end of the file", "PATH: cannot open: <system text>".
Result<WavData> read_wav(const std::string& path);

// A float32 stereo 48 kHz WAV file being written. The file is complete after every append
// (the sizes in its header are rewritten and the file flushed each time), so a process that is
// killed leaves a playable file with everything appended so far. Movable, not copyable; the
// destructor closes the file.
class WavWriter {
 public:
  // Creates (or truncates) the file and writes the header of an empty recording.
  // Errors: "PATH: cannot create: <system text>", "PATH: write failed: <system text>".
  static Result<WavWriter> create(const std::string& path);

  // Appends interleaved stereo samples (an odd last sample is ignored). Errors:
  // "PATH: write failed: <system text>", "PATH: would exceed the 4 GiB WAV limit"; after an
  // error the file keeps what was appended before it.
  MaybeError append(std::span<const float> stereo_samples);

  // Sample frames appended so far.
  std::uint64_t frames() const { return data_bytes_ / bytes_per_frame; }
  const std::string& path() const { return path_; }

 private:
  static constexpr std::uint32_t bytes_per_frame = 8;

  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  WavWriter(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  // Seeks (as fseek) and writes all of `bytes`.
  MaybeError write_at(long offset, int origin, std::span<const unsigned char> bytes);
  MaybeError write_sizes();

  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint32_t data_bytes_ = 0;
  std::vector<unsigned char> scratch_;
};

}  // namespace ondara

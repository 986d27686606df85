/*
 * Builds an audio host with no hardware, whose streams are each a thread that calls a fill
 * function once per buffer period. VirtualHost hands out one VirtualDevice per direction. Building
 * an input stream joins a tone or WAV-file source to the caller's data callback. Building an
 * output stream uses the caller's callback, wrapped to feed a shared OutputRecorder when an output
 * file is set. A VirtualStream starts its thread only on start(), and stops and joins it in its
 * destructor. When an output file is set, the first output build creates the recorder and every
 * later output stream shares it.
 */
#include "core/virtual_audio_host.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "core/wav_file.h"

namespace ondara {

namespace {

constexpr std::uint32_t virtual_buffer_frames = 128;
constexpr double virtual_rate_hz = 48000.0;

class VirtualDevice : public AudioDevice {
 public:
  VirtualDevice(std::string name, DeviceKind kind) : name_(std::move(name)), kind_(kind) {}
  std::optional<std::string> name() const override { return name_; }
  // Offers a single fixed configuration (32-bit float, exactly 48 kHz, 2 channels) and only for
  // the device's own kind; asking the input device for output ranges yields an empty list, not an
  // error.
  Result<std::vector<ConfigRange>> config_ranges(DeviceKind kind) const override {
    if (kind != kind_) return std::vector<ConfigRange>{};
    return std::vector<ConfigRange>{ConfigRange{SampleFormat::f32, 48000, 48000, 2}};
  }

 private:
  std::string name_;
  DeviceKind kind_;
};

// Calls `fill` with one buffer of samples every buffer period until dropped.
class VirtualStream : public AudioStream {
 public:
  using StartCallback = std::function<void(std::chrono::steady_clock::time_point)>;

  // The buffer holds channels × frames interleaved samples, e.g. 2 × 128 = 256 floats, and is
  // reused for every tick.
  VirtualStream(std::uint16_t channels, std::uint32_t frames, std::function<void(std::span<float>)> tick,
                StartCallback on_start)
      : buffer_(static_cast<std::size_t>(channels) * frames),
        frames_(frames),
        tick_(std::move(tick)),
        on_start_(std::move(on_start)) {}

  ~VirtualStream() override {
    // The flag is set before the join so the loop exits after its current tick and sleep, about
    // one period later; the thread uses this object's members, so it must end before they are
    // destroyed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  MaybeError start() override {
    // Starting a stream whose thread already exists succeeds without doing anything.
    if (thread_.joinable()) return std::nullopt;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      // A failure to create the thread becomes the start error, and no stream thread runs.
      return make_error(error.code().message());
    }
    return std::nullopt;
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    // Buffer period in the clock's own units: 128 / 48000 s ≈ 2.667 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames_) / virtual_rate_hz));
    auto next = Clock::now();
    // on_start_ gets the same time point the schedule counts from, so tick n falls at that time
    // plus n periods.
    if (on_start_) on_start_(next);
    while (!stop_) {
      tick_(buffer_);
      // Deadlines advance from the previous deadline rather than from now, so a late tick is
      // followed by shorter sleeps, or none, until the schedule catches up, and no drift builds
      // up.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<float> buffer_;
  std::uint32_t frames_;
  std::function<void(std::span<float>)> tick_;
  StartCallback on_start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Fill = std::function<void(std::span<float>)>;

// Fills buffers of `channels`-channel frames with the tone of the options, or silence.
Fill tone_source(const VirtualAudioOptions& options, std::uint16_t channels) {
  // Phase step per frame in radians, e.g. 2π·440/48000 ≈ 0.0576 for 440 Hz; with no tone both step
  // and amplitude are zero, so every sample is 0.
  const double step = options.tone_hz ? 2.0 * std::numbers::pi * *options.tone_hz / virtual_rate_hz : 0.0;
  const float amplitude = options.tone_hz ? options.tone_amplitude : 0.0f;
  double phase = 0.0;
  return [=](std::span<float> buffer) mutable {
    // Only whole frames are written; a trailing partial frame in the buffer is left as it was.
    for (std::size_t i = 0; i + channels <= buffer.size(); i += channels) {
      const float sample = amplitude * static_cast<float>(std::sin(phase));
      // Wrapping the phase into [0, 2π) keeps it small, so the double keeps its precision over
      // long runs.
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
      for (std::size_t c = 0; c < channels; ++c) buffer[i + c] = sample;
    }
  };
}

// Fills buffers with a file's stereo frames once through, then silence. A mono stream gets the
// mean of both sides; channels past the second stay silent.
Fill file_source(WavData wav, std::uint16_t channels) {
  // The samples sit behind a shared pointer, so copying the returned function copies only the
  // pointer, while each copy gets its own `next` by value and advances on its own.
  auto stereo = std::make_shared<const std::vector<float>>(std::move(wav.samples));
  std::size_t next = 0;  // index into *stereo of the left sample of the next frame to play
  return [=](std::span<float> buffer) mutable {
    for (std::size_t i = 0; i + channels <= buffer.size(); i += channels) {
      // Once `next` reaches the end every later frame is silent; read_wav yields samples in pairs,
      // so `next + 1` is in range whenever `next` is.
      const bool playing = next < stereo->size();
      const float left = playing ? (*stereo)[next] : 0.0f;
      const float right = playing ? (*stereo)[next + 1] : 0.0f;
      if (playing) next += 2;
      for (std::size_t c = 0; c < channels; ++c) buffer[i + c] = c == 0 ? left : c == 1 ? right : 0.0f;
      // Mono overwrites channel 0 with the mean, e.g. left 0.4 and right 0.2 give 0.3.
      if (channels == 1) buffer[i] = 0.5f * (left + right);
    }
  };
}

// The output file, shared by every output stream of one host so that a rebuilt stream goes on
// recording where the last one stopped. Locked because an old and a new stream overlap while
// the session switches between them.
class OutputRecorder {
 public:
  explicit OutputRecorder(WavWriter writer) : writer_(std::move(writer)) {}

  // Appends one buffer of `channels`-channel frames as stereo (mono doubled, extra channels
  // dropped). Reports the first write failure through `on_error` and records nothing after it.
  void record(std::span<const float> buffer, std::uint16_t channels, const StreamErrorCallback& on_error) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    // channels is at least 1 because check_channels rejects 0 before any stream is built; a
    // trailing partial frame is dropped.
    const std::size_t frames = buffer.size() / channels;
    // stereo_ is reused across calls, so buffers of a steady size stop allocating after the first.
    stereo_.resize(frames * 2);
    // With one channel both stereo slots read the same sample, which doubles the mono signal.
    const std::size_t right = channels > 1 ? 1 : 0;
    for (std::size_t f = 0; f < frames; ++f) {
      stereo_[2 * f] = buffer[f * channels];
      stereo_[2 * f + 1] = buffer[f * channels + right];
    }
    if (auto error = writer_.append(stereo_)) {
      // failed_ stays set for the recorder's whole life, so later output streams of the host
      // record nothing either.
      failed_ = true;
      // Only the stream whose tick hit the failure reports it.
      if (on_error) on_error(error->text());
    }
  }

 private:
  std::mutex mutex_;
  WavWriter writer_;
  std::vector<float> stereo_;
  bool failed_ = false;
};

MaybeError check_channels(const StreamSettings& settings) {
  // With zero channels the frame loops in the sources would never advance and the recorder would
  // divide by zero.
  if (settings.channels == 0) return make_error("virtual streams need at least one channel");
  return std::nullopt;
}

class VirtualHost : public AudioHost {
 public:
  explicit VirtualHost(VirtualAudioOptions options)
      : options_(std::move(options)),
        input_(std::make_shared<VirtualDevice>(virtual_input_name, DeviceKind::input)),
        output_(std::make_shared<VirtualDevice>(virtual_output_name, DeviceKind::output)) {}

  Result<std::vector<DevicePtr>> devices(DeviceKind kind) override {
    // Each kind has exactly one device, so the list always has one entry.
    return std::vector<DevicePtr>{kind == DeviceKind::input ? input_ : output_};
  }
  DevicePtr default_device(DeviceKind kind) override { return kind == DeviceKind::input ? input_ : output_; }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice&, const StreamSettings& settings,
                                                          InputCallback on_data, StreamErrorCallback) override {
    if (auto error = check_channels(settings)) return *error;
    // The tone source is made first and replaced by the file source when a file is set; a read
    // error fails the build before any stream exists.
    Fill fill = tone_source(options_, settings.channels);
    if (options_.input_file) {
      auto wav = read_wav(*options_.input_file);
      if (!wav) return wav.error();
      fill = file_source(std::move(*wav), settings.channels);
    }
    // Each tick fills the stream's buffer and then hands that same buffer to the caller's
    // callback, so the callback sees the freshly generated samples.
    auto tick = [fill = std::move(fill), on_data = std::move(on_data)](std::span<float> buffer) mutable {
      fill(buffer);
      on_data(buffer);
    };
    return std::unique_ptr<AudioStream>(
        std::make_unique<VirtualStream>(settings.channels, frames(settings), tick, start_callback(DeviceKind::input)));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice&, const StreamSettings& settings,
                                                           OutputCallback on_data, StreamErrorCallback on_error) override {
    if (auto error = check_channels(settings)) return *error;
    // Only the first build with an output file creates the writer; later builds reuse recorder_
    // and append to the same file.
    if (options_.output_file && !recorder_) {
      auto writer = WavWriter::create(*options_.output_file);
      if (!writer) return writer.error();
      recorder_ = std::make_shared<OutputRecorder>(std::move(*writer));
    }
    Fill tick = std::move(on_data);
    if (recorder_) {
      // The recorder reads what the caller's callback has just written into the buffer, so it
      // records what was played, on the stream thread.
      tick = [play = std::move(tick), recorder = recorder_, on_error = std::move(on_error),
              channels = settings.channels](std::span<float> buffer) {
        play(buffer);
        recorder->record(buffer, channels, on_error);
      };
    }
    return std::unique_ptr<AudioStream>(
        std::make_unique<VirtualStream>(settings.channels, frames(settings), tick, start_callback(DeviceKind::output)));
  }

 private:
  VirtualStream::StartCallback start_callback(DeviceKind kind) const {
    // With no report hook the callback is empty, and run() skips it.
    if (!options_.on_stream_start) return {};
    return [kind, report = options_.on_stream_start](std::chrono::steady_clock::time_point first) { report(kind, first); };
  }

  static std::uint32_t frames(const StreamSettings& settings) {
    return settings.buffer.fixed_frames.value_or(virtual_buffer_frames);
  }

  VirtualAudioOptions options_;
  std::shared_ptr<OutputRecorder> recorder_;  // made by the first output stream built
  DevicePtr input_;
  DevicePtr output_;
};

}  // namespace

// Returns the host as a generic AudioHost; no stream and no file exist yet.
std::shared_ptr<AudioHost> make_virtual_audio_host(VirtualAudioOptions options) {
  return std::make_shared<VirtualHost>(std::move(options));
}

}  // namespace ondara

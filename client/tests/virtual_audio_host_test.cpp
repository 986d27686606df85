/*
 * Drives the virtual audio host, whose streams call back on their own thread with fixed 128-frame
 * buffers at 48 kHz. An input stream plays a WAV file once and then silence, an output stream
 * appends what its callback wrote to a WAV file, an unreadable input file fails the build, and
 * each stream reports when its first callback is due and keeps to that schedule. The tests gather
 * callback data under a mutex, wait with test::eventually, then reset the stream before reading
 * the results.
 */
#include "core/virtual_audio_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/wav_file.h"
#include "support/test_support.h"

namespace ondara {
namespace {

// At 48000 Hz this is one buffer every 128 / 48000 s, about 2.67 ms.
constexpr std::uint32_t buffer_frames = 128;

// A path in the temporary directory, unique to this process; the file is removed with it.
struct TempPath {
  std::string path;

  // The process id in the name keeps test processes running at the same time from sharing a file.
  explicit TempPath(const std::string& name)
      : path((std::filesystem::temp_directory_path() / ("ondara_" + std::to_string(getpid()) + "_" + name)).string()) {}
  ~TempPath() { std::filesystem::remove(path); }
};

// What a stream's callback saw or wrote, shared with the test thread.
struct Recorded {
  std::mutex mutex;
  std::vector<float> samples;

  void add(std::span<const float> more) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), more.begin(), more.end());
  }
  // Locks because the stream's thread may still be appending while the test polls.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

VirtualAudioOptions with_files(std::optional<std::string> input, std::optional<std::string> output) {
  VirtualAudioOptions options;
  options.input_file = std::move(input);
  options.output_file = std::move(output);
  return options;
}

StreamSettings settings(std::uint16_t channels) { return {channels, 48000, BufferRequest::fixed(buffer_frames)}; }

TEST(VirtualAudioHost, InputPlaysTheFileOnceThenSilence) {
  const TempPath file("input.wav");
  const std::string& path = file.path;
  std::vector<float> stereo(2 * 300);  // not a whole number of buffers
  // Values (i + 1) / 1024 are non-zero, distinct and exact in float, so file samples can be told
  // apart from silence and compared exactly.
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i + 1) / 1024.0f;
  {
    auto writer = WavWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->append(stereo));
  }
  for (const std::uint16_t channels : {1, 2}) {
    auto host = make_virtual_audio_host(with_files(path, {}));
    Recorded got;
    auto stream = host->build_input_stream(*host->default_device(DeviceKind::input), settings(channels),
                                           [&](std::span<const float> s) { got.add(s); }, {});
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_FALSE((*stream)->start());
    // Four buffers is 512 frames, past the file's 300, so the silence after the file is checked as
    // well.
    const std::size_t wanted = 4 * buffer_frames * channels;
    ASSERT_TRUE(test::eventually([&] { return got.size() >= wanted; }));
    stream->reset();  // joins the stream's thread

    // Read without the lock because the reset has already joined the writing thread.
    ASSERT_GE(got.samples.size(), wanted);
    for (std::size_t frame = 0; frame < got.samples.size() / channels; ++frame) {
      const bool playing = frame < 300;
      const float left = playing ? stereo[2 * frame] : 0.0f;
      const float right = playing ? stereo[2 * frame + 1] : 0.0f;
      if (channels == 1) {
        // Mono is the average of the two file channels: for frame 0, 0.5 * (1/1024 + 2/1024) =
        // 1.5/1024.
        ASSERT_EQ(got.samples[frame], 0.5f * (left + right)) << "frame " << frame;
      } else {
        ASSERT_EQ(got.samples[2 * frame], left) << "frame " << frame;
        ASSERT_EQ(got.samples[2 * frame + 1], right) << "frame " << frame;
      }
    }
  }
}

TEST(VirtualAudioHost, AnUnreadableInputFileFailsTheBuild) {
  // The temporary TempPath is destroyed at the end of the statement, so the path names a file that
  // does not exist.
  const std::string path = TempPath("missing.wav").path;
  auto host = make_virtual_audio_host(with_files(path, {}));
  auto stream = host->build_input_stream(*host->default_device(DeviceKind::input), settings(2),
                                         [](std::span<const float>) {}, {});
  ASSERT_FALSE(stream);
  // rfind from position 0 returns 0 only if the message starts with the path and ": cannot open:
  // ".
  EXPECT_EQ(stream.error().text().rfind(path + ": cannot open: ", 0), 0u) << stream.error().text();
}

TEST(VirtualAudioHost, OutputRecordsWhatItsCallbackWrote) {
  for (const std::uint16_t channels : {1, 2}) {
    const TempPath file("output.wav");
    const std::string& path = file.path;
    auto host = make_virtual_audio_host(with_files({}, path));
    Recorded written;
    float next = 0.0f;
    auto stream = host->build_output_stream(
        *host->default_device(DeviceKind::output), settings(channels),
        [&](std::span<float> buffer) {
          // A rising ramp in steps of 1/4096 gives every sample a distinct value that float holds
          // exactly.
          for (auto& sample : buffer) sample = (next += 1.0f / 4096.0f);
          written.add(buffer);
        },
        {});
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_FALSE((*stream)->start());
    ASSERT_TRUE(test::eventually([&] { return written.size() >= 5 * buffer_frames * channels; }));
    stream->reset();  // after this every filled buffer has been appended

    // Read with the host, and so the writer, still open.
    const auto wav = read_wav(path);
    ASSERT_TRUE(wav) << wav.error().text();
    std::vector<float> expected;
    // The file always holds two channels: a mono sample is expected twice, and a stereo frame
    // keeps its first and last channel.
    for (std::size_t i = 0; i < written.samples.size(); i += channels) {
      expected.push_back(written.samples[i]);
      expected.push_back(written.samples[i + channels - 1]);
    }
    EXPECT_EQ(wav->samples, expected) << channels << " channels";
  }
}

// The harness that lines up two processes' files relies on this: one report per stream, before
// its first callback, and callback k never before the reported time plus k buffer periods.
TEST(VirtualAudioHost, EachStreamReportsItsFirstCallbackAndKeepsToThatSchedule) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<std::pair<DeviceKind, Clock::time_point>> reports;
  VirtualAudioOptions options;
  options.on_stream_start = [&](DeviceKind kind, Clock::time_point first) {
    std::lock_guard lock(mutex);
    reports.emplace_back(kind, first);
  };
  auto host = make_virtual_audio_host(options);
  // One buffer period in seconds, about 2.67 ms; k * period gives the earliest time callback k may
  // run.
  const auto period = std::chrono::duration<double>(buffer_frames / 48000.0);
  for (const DeviceKind kind : {DeviceKind::input, DeviceKind::output}) {
    std::vector<Clock::time_point> calls;  // written on the stream's thread until it is dropped
    // The capacity check stops push_back from reallocating on the stream's thread; calls past 64
    // are not recorded.
    calls.reserve(64);
    const auto note = [&] {
      if (calls.size() < calls.capacity()) calls.push_back(Clock::now());
    };
    const AudioDevice& device = *host->default_device(kind);
    auto stream = kind == DeviceKind::input
                      ? host->build_input_stream(device, settings(2), [&](std::span<const float>) { note(); }, {})
                      : host->build_output_stream(device, settings(2), [&](std::span<float>) { note(); }, {});
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_FALSE((*stream)->start());
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(mutex);
      // Reports pile up across both loop passes, so the input pass expects one and the output pass
      // two.
      return reports.size() == (kind == DeviceKind::input ? 1u : 2u);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // about 15 buffer periods
    stream->reset();

    // The newest report belongs to the stream just built and dropped.
    const auto [reported_kind, first] = reports.back();
    EXPECT_EQ(reported_kind, kind);
    ASSERT_GE(calls.size(), 5u);
    // The stream counts whole nanoseconds per period; a microsecond covers that rounding.
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // For k = 3 the callback is due 3 × 2.667 ms = 8 ms after the reported time, less the
      // one-microsecond allowance.
      const auto due = first + std::chrono::duration_cast<Clock::duration>(k * period) - std::chrono::microseconds(1);
      EXPECT_GE(calls[k], due) << "callback " << k;
    }
  }
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace ondara

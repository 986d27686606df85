#include "core/rtaudio_host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_devices.h"
#include "core/session.h"
#include "support/fake_audio_host.h"
#include "support/jack_server.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using namespace std::chrono_literals;

struct RangeCase {
  const char* label;
  std::vector<unsigned> rates;
  unsigned channels;
  std::size_t range_count;
  std::optional<std::uint16_t> chosen_channels;  // absent: no f32/48 kHz configuration
};

TEST(RtAudioConfigRanges, OfferEachListedRateAndUpToEightChannels) {
  const RangeCase cases[] = {
      {"44100 only", {44100}, 2, 2, std::nullopt},
      {"48000 among others", {44100, 48000, 96000}, 6, 18, 2},
      {"mono", {48000}, 1, 1, 1},
      {"more than eight channels", {48000}, 12, 8, 2},
      {"exactly eight channels", {44100, 48000}, 8, 16, 2},
      {"no channels of the kind", {48000}, 0, 0, std::nullopt},
      {"no rates listed", {}, 2, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ranges = rtaudio_config_ranges(c.rates, c.channels);
    ASSERT_EQ(ranges.size(), c.range_count);
    for (const auto& range : ranges) {
      EXPECT_EQ(range.format, SampleFormat::f32);
      EXPECT_EQ(range.min_rate, range.max_rate);
      EXPECT_NE(std::find(c.rates.begin(), c.rates.end(), range.min_rate), c.rates.end());
      EXPECT_GE(range.channels, 1);
      EXPECT_LE(range.channels, std::min(c.channels, 8u));
    }

    test::FakeDevice device;
    device.device_name = "Card";
    device.is_output = true;
    device.ranges = ranges;
    const auto settings = choose_stream_settings(device, DeviceKind::output, 128);
    if (c.chosen_channels) {
      ASSERT_TRUE(settings) << settings.error().text();
      EXPECT_EQ(settings->channels, *c.chosen_channels);
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text(),
                "device Card has no f32/48kHz config \u2014 set the device sample rate to 48000 Hz");
    }
  }
}

// Sets JACK's environment before any host exists, starts a server of its own and waits for it.
class RtAudioHostOnJack : public ::testing::Test {
 protected:
  ~RtAudioHostOnJack() override {
    host_.reset();
    server_.reset();
    if (lock_ && lock_->locked()) test::remove_jack_leftovers();
  }

  void SetUp() override {
    tools_ = test::find_jack_tools();
    if (!tools_.complete()) {
      GTEST_SKIP() << "jackd, jack_wait or jack_connect not found (Debian package jackd2); "
                      "the JACK dummy-server tests cannot run";
    }
    lock_.emplace(60s);
    ASSERT_TRUE(lock_->locked()) << "another JACK test kept /tmp/ondara-jack-test.lock for a minute";
    test::use_test_jack_server();
    server_.emplace(tools_.jackd, test::jack_server_name);
    ASSERT_TRUE(test::wait_for_jack_server(tools_, 10s)) << "JACK dummy server did not come up";
    host_ = make_system_audio_host();
  }

  // Connects one of our output stream's ports to the same channel of our input stream.
  bool connect_loopback(int channel) {
    const auto n = std::to_string(channel);
    return test::run({tools_.jack_connect, "-s", test::jack_server_name, "ondara-output:outport " + n,
                      "ondara-input:inport " + n}) == 0;
  }

  test::JackTools tools_;
  std::optional<test::MachineWideLock> lock_;
  std::optional<test::DummyJackServer> server_;
  std::shared_ptr<AudioHost> host_;  // declared after the server: dropped before it
};

// The dummy server's one device, "system", is listed, the default, found by part of its name
// and opened with 2 channels.
void expect_jack_system_device(AudioHost& host, DeviceKind kind) {
  SCOPED_TRACE(kind_text(kind));
  EXPECT_EQ(list_device_names(host, kind), std::vector<std::string>{"system"});
  auto by_default = find_device(host, kind, std::nullopt);
  ASSERT_TRUE(by_default) << by_default.error().text();
  EXPECT_EQ((*by_default)->name(), "system");
  auto by_name = find_device(host, kind, "SYST");
  ASSERT_TRUE(by_name) << by_name.error().text();
  EXPECT_EQ((*by_name)->name(), "system");

  const auto settings = choose_stream_settings(**by_name, kind, 128);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->channels, 2);
  EXPECT_EQ(settings->sample_rate, 48000u);
  EXPECT_EQ(settings->buffer, BufferRequest::fixed(128));

  const auto missing = find_device(host, kind, "Studio Monitor");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            std::string("no ") + kind_text(kind) + " device matching studio monitor (try --list-devices)");
}

TEST_F(RtAudioHostOnJack, ListsFindsAndConfiguresTheServersDevices) {
  testing::internal::CaptureStdout();
  expect_jack_system_device(*host_, DeviceKind::input);
  expect_jack_system_device(*host_, DeviceKind::output);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// What a test stream's callbacks saw, written on the audio thread.
struct Observed {
  std::atomic<int> calls{0};
  std::atomic<int> wrong_sizes{0};
  std::atomic<bool> heard_loopback{false};
};

constexpr float left_value = 0.25f;
constexpr float right_value = -0.5f;
constexpr std::size_t jack_period_samples = 128 * 2;

Result<std::unique_ptr<AudioStream>> build_counted_output(AudioHost& host, const AudioDevice& device,
                                                          const StreamSettings& settings, Observed& seen) {
  return host.build_output_stream(
      device, settings,
      [&seen](std::span<float> samples) {
        if (samples.size() != jack_period_samples) ++seen.wrong_sizes;
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? left_value : right_value;
        ++seen.calls;
      },
      [](const std::string&) {});
}

Result<std::unique_ptr<AudioStream>> build_counted_input(AudioHost& host, const AudioDevice& device,
                                                         const StreamSettings& settings, Observed& seen) {
  return host.build_input_stream(
      device, settings,
      [&seen](std::span<const float> samples) {
        if (samples.size() != jack_period_samples) ++seen.wrong_sizes;
        bool loopback = !samples.empty();
        for (std::size_t i = 0; i < samples.size(); ++i) {
          loopback = loopback && samples[i] == (i % 2 == 0 ? left_value : right_value);
        }
        if (loopback) seen.heard_loopback = true;
        ++seen.calls;
      },
      [](const std::string&) {});
}

struct StreamCase {
  const char* label;
  BufferRequest buffer;
  DeviceKind dropped_first;
};

// Whatever the request, JACK runs every client at the server's period (128 frames here).
TEST_F(RtAudioHostOnJack, StreamsDeliverWholePeriodsAndStopWhenDropped) {
  const StreamCase cases[] = {
      {"Fixed(128), output dropped first", BufferRequest::fixed(128), DeviceKind::output},
      {"Default, input dropped first", BufferRequest::default_size(), DeviceKind::input},
      {"Fixed(256), output dropped first", BufferRequest::fixed(256), DeviceKind::output},
  };
  auto input_device = find_device(*host_, DeviceKind::input, "system");
  auto output_device = find_device(*host_, DeviceKind::output, "system");
  ASSERT_TRUE(input_device && output_device);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const StreamSettings settings{2, 48000, c.buffer};
    Observed input_seen;
    Observed output_seen;
    auto input = build_counted_input(*host_, **input_device, settings, input_seen);
    auto output = build_counted_output(*host_, **output_device, settings, output_seen);
    ASSERT_TRUE(input) << input.error().text();
    ASSERT_TRUE(output) << output.error().text();
    ASSERT_FALSE((*input)->start());
    ASSERT_FALSE((*output)->start());
    ASSERT_TRUE(connect_loopback(0) && connect_loopback(1));

    ASSERT_TRUE(test::eventually([&] { return input_seen.heard_loopback.load() && output_seen.calls >= 20; }, 10s));
    EXPECT_EQ(input_seen.wrong_sizes.load(), 0);
    EXPECT_EQ(output_seen.wrong_sizes.load(), 0);

    auto& dropped = c.dropped_first == DeviceKind::input ? *input : *output;
    const Observed& dropped_seen = c.dropped_first == DeviceKind::input ? input_seen : output_seen;
    const Observed& running_seen = c.dropped_first == DeviceKind::input ? output_seen : input_seen;
    dropped.reset();
    const int calls_at_drop = dropped_seen.calls;
    // The stream still running is the clock: twenty more of its periods pass.
    const int running_at_drop = running_seen.calls;
    ASSERT_TRUE(test::eventually([&] { return running_seen.calls >= running_at_drop + 20; }, 10s));
    EXPECT_EQ(dropped_seen.calls.load(), calls_at_drop);
  }
}

// JACK ends its client thread by cancelling it when a stream is dropped. A callback still at work
// then must not be cut off halfway: the stream lets it finish first. Each callback here holds a
// lock for most of its period; a callback cancelled halfway would leave the lock held for good
// (or end the process).
TEST_F(RtAudioHostOnJack, DroppingAStreamLetsTheCallbackInProgressFinish) {
  auto device = find_device(*host_, DeviceKind::input, "system");
  ASSERT_TRUE(device);
  std::mutex held_by_callback;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> calls{0};
    std::atomic<int> finished{0};
    auto stream = host_->build_input_stream(
        **device, {2, 48000, BufferRequest::fixed(128)},
        [&](std::span<const float>) {
          ++calls;
          const std::lock_guard lock(held_by_callback);
          const auto until = std::chrono::steady_clock::now() + 1500us;
          while (std::chrono::steady_clock::now() < until) {
          }
          ++finished;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_FALSE((*stream)->start());
    ASSERT_TRUE(test::eventually([&] { return calls >= 3; }, 10s));
    stream->reset();
    EXPECT_EQ(finished.load(), calls.load());
    ASSERT_TRUE(held_by_callback.try_lock());
    held_by_callback.unlock();
  }
}

TEST_F(RtAudioHostOnJack, StartingTwiceIsHarmless) {
  auto device = find_device(*host_, DeviceKind::output, "system");
  ASSERT_TRUE(device);
  Observed seen;
  auto stream = build_counted_output(*host_, **device, {2, 48000, BufferRequest::fixed(128)}, seen);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_FALSE((*stream)->start());
  EXPECT_FALSE((*stream)->start());
  EXPECT_TRUE(test::eventually([&] { return seen.calls >= 5; }, 10s));
}

TEST_F(RtAudioHostOnJack, BuildingFailsWithAnErrorOnceTheServerIsGone) {
  auto device = find_device(*host_, DeviceKind::output, "system");
  ASSERT_TRUE(device);
  server_->stop();
  Observed seen;
  auto stream = build_counted_output(*host_, **device, {2, 48000, BufferRequest::fixed(128)}, seen);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().text().empty());
  EXPECT_EQ(seen.calls.load(), 0);
}

// RtAudio closes the stream itself when the server goes; starting it must then fail, not crash.
TEST_F(RtAudioHostOnJack, AStreamWhoseServerWentAwayFailsToStartAndDropsCleanly) {
  auto device = find_device(*host_, DeviceKind::output, "system");
  ASSERT_TRUE(device);
  Observed seen;
  auto stream = build_counted_output(*host_, **device, {2, 48000, BufferRequest::fixed(128)}, seen);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_FALSE((*stream)->start());
  ASSERT_TRUE(test::eventually([&] { return seen.calls >= 5; }, 10s));
  server_->stop();
  MaybeError start_error;
  ASSERT_TRUE(test::eventually([&] { return (start_error = (*stream)->start()).has_value(); }, 10s));
  EXPECT_EQ(start_error->text(), "the audio system closed the stream");
  stream->reset();
}

TEST_F(RtAudioHostOnJack, ADeviceOfAnotherHostIsRefused) {
  test::FakeDevice foreign;
  foreign.device_name = "Mic";
  foreign.is_input = true;
  Observed seen;
  auto stream = build_counted_input(*host_, foreign, {2, 48000, BufferRequest::fixed(128)}, seen);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text(), "device Mic is not an RtAudio device");
}

// Whatever devices this machine has, what is reported fits together.
void expect_consistent_devices(AudioHost& host, DeviceKind kind) {
  SCOPED_TRACE(kind_text(kind));
  auto devices = host.devices(kind);
  ASSERT_TRUE(devices) << devices.error().text();
  for (const auto& device : *devices) {
    auto ranges = device->config_ranges(kind);
    ASSERT_TRUE(ranges);
    EXPECT_FALSE(ranges->empty());
    for (const auto& range : *ranges) EXPECT_EQ(range.min_rate, range.max_rate);
  }
  const auto names = list_device_names(host, kind);
  if (auto device = host.default_device(kind)) {
    EXPECT_NE(std::find(names.begin(), names.end(), device->name().value_or("")), names.end());
  }
  const auto missing = find_device(host, kind, "No Such Device");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            std::string("no ") + kind_text(kind) + " device matching no such device (try --list-devices)");
}

// With no JACK server, PulseAudio or sound card (as on a build machine) probing must simply come
// back, and print nothing on standard output.
TEST(RtAudioHost, ProbingWithoutAServerComesBackQuietly) {
  const std::string absent = "ondara-test-absent-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  testing::internal::CaptureStdout();
  auto host = make_system_audio_host();
  expect_consistent_devices(*host, DeviceKind::input);
  expect_consistent_devices(*host, DeviceKind::output);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ondara

namespace ondara {
namespace {

// A whole session on the JACK dummy server: its playback callback drains and meters a peer at the
// device's pace, and with our output looped into our input the capture side meters it too.
TEST_F(RtAudioHostOnJack, ASessionRunsOnTheServersDevices) {
  SessionConfig config;
  config.server = "127.0.0.1:9";  // no signaling needed here
  auto started = start_session(host_, config, false);
  ASSERT_TRUE(started) << started.error().text();
  std::optional<Session> session(std::move(*started));
  auto& shared = *session->shared;
  shared.my_id = 1;  // lets encode-send meter what it captures

  auto peer = *make_peer(2, "peer", "udp", 1);
  std::vector<std::uint8_t> frame = {5};
  for (int i = 0; i < 240; ++i) {
    frame.push_back(0x00);  // 16384 = 0.5 at full scale
    frame.push_back(0x40);
  }
  std::uint16_t sequence = 0;
  // Feeds the peer as its packets would arrive, a few frames ahead of the device.
  const auto top_up = [&] {
    peer->jitter.with([&](JitterBuffer& jitter) {
      while (jitter.held() < 5) jitter.insert(sequence++, frame);
    });
  };
  shared.peers.with([&](PeerTable& table) { table[2] = peer; });

  ASSERT_TRUE(test::eventually([&] { top_up(); return peer->level.load() > 0.4f; }, 10s));
  ASSERT_TRUE(connect_loopback(0) && connect_loopback(1));
  EXPECT_TRUE(test::eventually([&] { top_up(); return shared.mic_level.load() > 0.4f; }, 10s));
  shared.running = false;
  session.reset();
}

}  // namespace
}  // namespace ondara

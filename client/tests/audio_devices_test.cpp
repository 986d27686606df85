/*
 * Tests device lookup, stream-format choice, stream opening and device listing against a
 * FakeAudioHost. Each test adds devices in a known order, then calls find_device,
 * choose_stream_settings, open_input_stream/open_output_stream or list_device_names. It checks
 * either the device or settings that come back, or the exact error text. The fake host's
 * `enumeration_fails` flag and default-device setting let the tests reach failure paths without
 * real hardware.
 */
#include "core/audio_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/session_shared.h"
#include "support/fake_audio_host.h"

namespace ondara {
namespace {

using test::FakeAudioHost;
using ::testing::ElementsAre;

// Builds a float config range whose rate defaults to exactly 48000 on both ends, so f32(2) is
// stereo float at 48 kHz only. f32(8, 44100, 96000) is a range that merely contains 48 kHz.
ConfigRange f32(std::uint16_t channels, std::uint32_t min_rate = 48000, std::uint32_t max_rate = 48000) {
  return ConfigRange{SampleFormat::f32, min_rate, max_rate, channels};
}

// The output "USB Speaker" is added first but never returned for input requests, so matching is
// limited to the requested kind. "USB" returns "Headset (USB)" rather than "USB Mic" because it
// was added earlier. An empty request matches the first input, and the "ÜTILITY ÏN" row shows case
// folding also covers those non-ASCII letters.
TEST(FindDevice, MatchesCaseInsensitiveSubstringsInEnumerationOrderWithinTheKind) {
  FakeAudioHost host;
  host.add_device(DeviceKind::output, "USB Speaker");
  host.add_device(DeviceKind::input, "Headset (USB)");
  host.add_device(DeviceKind::input, "USB Mic");
  host.add_device(DeviceKind::input, "Ütility Ïnput");
  const struct {
    DeviceKind kind;
    const char* request;
    const char* found;
  } cases[] = {
      {DeviceKind::input, "USB", "Headset (USB)"},
      {DeviceKind::input, "usb mic", "USB Mic"},
      {DeviceKind::input, "", "Headset (USB)"},
      {DeviceKind::input, "ÜTILITY ÏN", "Ütility Ïnput"},
      {DeviceKind::output, "usb", "USB Speaker"},
  };
  for (const auto& c : cases) {
    // Wrapping the request in std::string fills the optional; an empty optional instead asks for
    // the default device (see the nullopt row below).
    const auto device = find_device(host, c.kind, std::string(c.request));
    ASSERT_TRUE(device) << c.request;
    EXPECT_EQ((*device)->name(), c.found) << c.request;
  }
}

// "Speakers" exists only as an output, so the input lookup fails. "NoPe" comes back lower-cased as
// "nope". A nullopt request with no default set gives the separate "no default" message.
TEST(FindDevice, ErrorsNameTheKindAndTheLowerCasedRequest) {
  FakeAudioHost host;
  host.add_device(DeviceKind::output, "Speakers");
  const struct {
    DeviceKind kind;
    std::optional<std::string> request;
    const char* error;
  } cases[] = {
      {DeviceKind::input, std::string("Speakers"), "no input device matching speakers (try --list-devices)"},
      {DeviceKind::output, std::string("NoPe"), "no output device matching nope (try --list-devices)"},
      {DeviceKind::output, std::nullopt, "no default output device"},
  };
  for (const auto& c : cases) {
    const auto device = find_device(host, c.kind, c.request);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().text(), c.error);
  }
  // With enumeration failing, the lookup reports "enumeration failed" even though "Speakers" would
  // otherwise match.
  host.enumeration_fails = true;
  EXPECT_EQ(find_device(host, DeviceKind::output, std::string("Speakers")).error().text(), "enumeration failed");
}

// Channel distance from 2 decides: {1,2,6} gives 2, and {1,4} gives 1 because |1-2|=1 beats
// |4-2|=2. In {3,1} both are 1 away, so the first listed range (3) wins. The i16 stereo range is
// skipped, leaving f32(6).
TEST(ChooseStreamSettings, TakesTheFloat48kRangeWithChannelsClosestToTwo) {
  const struct {
    std::vector<ConfigRange> ranges;
    std::uint16_t channels;
  } cases[] = {
      {{f32(1), f32(2), f32(6)}, 2},
      {{f32(1), f32(4)}, 1},
      {{f32(3), f32(1)}, 3},
      {{f32(8, 44100, 96000)}, 8},
      {{ConfigRange{SampleFormat::i16, 48000, 48000, 2}, f32(6)}, 6},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    const test::FakeDevice& device = host.add_device(DeviceKind::input, "Dev", c.ranges);
    // The 128 passed here is echoed back unchanged as a fixed buffer request.
    const auto settings = choose_stream_settings(device, DeviceKind::input, 128);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->channels, c.channels);
    EXPECT_EQ(settings->sample_rate, 48000u);
    EXPECT_EQ(settings->buffer, BufferRequest::fixed(128));
  }
}

// "old" matches both devices case-insensitively. "Old Mic" is float but only at 44.1 kHz, and "Old
// Out" is 48 kHz but i16, so each open is refused with its kind prefixed to the message.
TEST(OpenStream, ADeviceWithout48kFloatIsRefusedWithTheKindWrapped) {
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  auto shared = std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
  FakeAudioHost host;
  host.add_device(DeviceKind::input, "Old Mic", {f32(2, 44100, 44100)});
  host.add_device(DeviceKind::output, "Old Out", {ConfigRange{SampleFormat::i16, 48000, 48000, 2}});

  const auto input = open_input_stream(host, shared, std::string("old"));
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text(),
            "input: device Old Mic has no f32/48kHz config \u2014 set the device sample rate to 48000 Hz");
  const auto output = open_output_stream(host, shared, std::string("old"));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(),
            "output: device Old Out has no f32/48kHz config \u2014 set the device sample rate to 48000 Hz");
  // Nothing was installed or logged for the failed opens.
  EXPECT_FALSE(shared->capture_ring.get().has_value());
  EXPECT_EQ(shared->log.with([](const LogRing& log) { return log.size(); }), 0u);
}

// Only "First" and "Second" are listed. "No Configs" has an empty config list, the unreadable-name
// device has no usable name, and "Out" is the wrong kind.
TEST(ListDeviceNames, ListsUsableReadableDevicesOfTheKindInOrder) {
  FakeAudioHost host;
  host.add_device(DeviceKind::input, "First");
  host.add_device(DeviceKind::input, "No Configs", {});
  host.add_device(DeviceKind::input, "").name_unreadable = true;
  host.add_device(DeviceKind::output, "Out");
  host.add_device(DeviceKind::input, "Second");
  EXPECT_THAT(list_device_names(host, DeviceKind::input), ElementsAre("First", "Second"));
  // Enumeration failure yields an empty list rather than an error.
  host.enumeration_fails = true;
  EXPECT_TRUE(list_device_names(host, DeviceKind::input).empty());
}

}  // namespace
}  // namespace ondara

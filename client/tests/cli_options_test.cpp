/*
 * Tests parse_cli_options, which turns an argument list into session config plus client settings,
 * or into an error whose text names the offending option. Tables of argument lists cover accepted
 * values, defaults, range boundaries, option conflicts and the simulation settings. A final test
 * checks that cli_usage mentions each engine and simulation option with its placeholder.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

namespace ondara {
namespace {

// Every option is given once, so each field can be traced to its flag. "--stats" and "--pcm16"
// take no value, and "virtual" maps to AudioChoice::virtual_host.
TEST(CliOptions, ReadsEverySessionSetting) {
  const auto options = parse_cli_options({"--server", "127.0.0.1:5210", "--room", "jam", "--name", "ana", "--stats",
                                          "--duration", "2.5", "--audio", "virtual", "--tone", "440", "--pcm16",
                                          "--input", "usb", "--output", "phones"});
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->config.server, "127.0.0.1:5210");
  EXPECT_EQ(options->config.room, "jam");
  EXPECT_EQ(options->config.name, "ana");
  EXPECT_TRUE(options->print_stats);
  EXPECT_EQ(options->duration_s, 2.5);
  EXPECT_EQ(options->audio, AudioChoice::virtual_host);
  EXPECT_EQ(options->tone_hz, 440.0);
  EXPECT_TRUE(options->config.pcm16);
  EXPECT_EQ(options->config.input_device, "usb");
  EXPECT_EQ(options->config.output_device, "phones");
}

// The same three options are accepted in either order. Without --input-file the field stays an
// empty optional.
TEST(CliOptions, ReadsTheVirtualHostFilesInAnyOrder) {
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"--audio", "virtual", "--input-file", "in.wav", "--output-file", "out.wav"}},
      {{"--output-file", "out.wav", "--input-file", "in.wav", "--audio", "virtual"}},
  };
  for (const auto& c : cases) {
    const auto options = parse_cli_options(c.args);
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(options->audio, AudioChoice::virtual_host);
    EXPECT_EQ(options->input_file, "in.wav");
    EXPECT_EQ(options->output_file, "out.wav");
  }
  EXPECT_FALSE(parse_cli_options({}).value().input_file.has_value());
}

// The generated room name starts with "room-" and is 11 characters long, so 6 characters follow
// the prefix.
TEST(CliOptions, DefaultsComeFromTheSessionConfiguration) {
  const auto options = parse_cli_options({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->config.server, default_server_address());
  EXPECT_EQ(options->config.name, "anonymous");
  EXPECT_EQ(options->config.room.rfind("room-", 0), 0u);
  EXPECT_EQ(options->config.room.size(), 11u);
  EXPECT_EQ(options->audio, AudioChoice::system);
  EXPECT_FALSE(options->duration_s.has_value());
}

// "-1" and "5s" are both refused for --duration, and a 0 Hz tone is refused. The file options
// require --audio virtual even when --audio comes later, and --input-file conflicts with --tone.
TEST(CliOptions, BadInputNamesTheOption) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--room"}, "--room: missing value"},
      {{"--duration", "-1"}, "--duration: not a usable number: -1"},
      {{"--duration", "5s"}, "--duration: not a usable number: 5s"},
      {{"--tone", "0"}, "--tone: not a usable number: 0"},
      {{"--audio", "alsa"}, "--audio: expected system or virtual, not alsa"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--input-file"}, "--input-file: missing value"},
      {{"--output-file"}, "--output-file: missing value"},
      {{"--input-file", "in.wav"}, "--input-file needs --audio virtual"},
      {{"--output-file", "out.wav", "--audio", "system"}, "--output-file needs --audio virtual"},
      {{"--audio", "virtual", "--tone", "440", "--input-file", "in.wav"}, "--input-file: cannot be used with --tone"},
  };
  for (const auto& c : cases) {
    const auto options = parse_cli_options(c.args);
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error().text(), c.error);
  }
}

// Rows test the defaults (2, 128, 256000, 0) and both ends of each range: jitter 1–60, buffer
// 1–4320, bitrate 500–600000, reverb 0–100. None of these turn the network simulation on.
TEST(CliOptions, EngineSettingsAcceptExactlyTheEnginesRanges) {
  const struct {
    std::vector<std::string> args;
    std::uint64_t jitter_target;
    std::uint32_t buffer_frames;
    std::int32_t bitrate;
    std::uint32_t reverb;
  } cases[] = {
      {{}, 2, 128, 256000, 0},
      {{"--jitter-target", "1", "--buffer-frames", "1", "--bitrate", "500", "--reverb", "0"}, 1, 1, 500, 0},
      {{"--jitter-target", "60", "--buffer-frames", "4320", "--bitrate", "600000", "--reverb", "100"},
       60, 4320, 600000, 100},
      {{"--reverb", "35", "--buffer-frames", "64", "--jitter-target", "4", "--bitrate", "128000"}, 4, 64, 128000, 35},
  };
  for (const auto& c : cases) {
    const auto options = parse_cli_options(c.args);
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(options->config.jitter_target_frames, c.jitter_target);
    EXPECT_EQ(options->config.buffer_frames, c.buffer_frames);
    EXPECT_EQ(options->config.opus_bitrate, c.bitrate);
    EXPECT_EQ(options->config.reverb_percent, c.reverb);
    EXPECT_FALSE(options->config.net_sim.has_value()) << "the simulation stays off without a --sim option";
  }
}

// Any single --sim-* option creates the settings, with the rest defaulting to loss 0, delay 0,
// jitter 0, seed 1 and no duration. The seed accepts the full 64-bit maximum, and --sim-for fills
// the simulation's duration_s.
TEST(CliOptions, SimulationOptionsTurnItOnWithTheirDefaultsForTheRest) {
  const struct {
    std::vector<std::string> args;
    double loss;
    std::uint32_t delay_ms, jitter_ms;
    std::uint64_t seed;
    std::optional<double> duration_s;
  } cases[] = {
      {{"--sim-loss", "0.05", "--sim-delay-ms", "20", "--sim-jitter-ms", "10", "--sim-seed", "7", "--sim-for", "30"},
       0.05, 20, 10, 7, 30.0},
      {{"--sim-jitter-ms", "2"}, 0.0, 0, 2, 1, std::nullopt},
      {{"--sim-loss", "1", "--sim-seed", "18446744073709551615"}, 1.0, 0, 0, UINT64_MAX, std::nullopt},
      {{"--sim-for", "0.5", "--sim-delay-ms", "10000"}, 0.0, 10000, 0, 1, 0.5},
  };
  for (const auto& c : cases) {
    const auto options = parse_cli_options(c.args);
    ASSERT_TRUE(options) << options.error().text();
    ASSERT_TRUE(options->config.net_sim.has_value());
    const NetSimSettings& sim = *options->config.net_sim;
    EXPECT_EQ(sim.loss, c.loss);
    EXPECT_EQ(sim.delay_ms, c.delay_ms);
    EXPECT_EQ(sim.jitter_ms, c.jitter_ms);
    EXPECT_EQ(sim.seed, c.seed);
    EXPECT_EQ(sim.duration_s, c.duration_s);
  }
}

// Each error repeats the raw value. An overflowing bitrate is echoed as typed, and an empty value
// ("--reverb ''") differs from a missing one. "nan" is refused as a probability, "1e3" is not a
// whole number of ms, and 2^64 exceeds the seed range. A negative --sim-for gets the plain "not a
// usable number" message.
TEST(CliOptions, EngineAndSimulationValuesOutOfRangeAreRefusedWithTheRange) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--jitter-target", "0"}, "--jitter-target: expected a whole number of frames from 1 to 60, not 0"},
      {{"--jitter-target", "61"}, "--jitter-target: expected a whole number of frames from 1 to 60, not 61"},
      {{"--jitter-target", "2.5"}, "--jitter-target: expected a whole number of frames from 1 to 60, not 2.5"},
      {{"--jitter-target", "-1"}, "--jitter-target: expected a whole number of frames from 1 to 60, not -1"},
      {{"--buffer-frames", "0"}, "--buffer-frames: expected a whole number of frames from 1 to 4320, not 0"},
      {{"--buffer-frames", "4321"}, "--buffer-frames: expected a whole number of frames from 1 to 4320, not 4321"},
      {{"--bitrate", "499"}, "--bitrate: expected a whole number of bit/s from 500 to 600000, not 499"},
      {{"--bitrate", "600001"}, "--bitrate: expected a whole number of bit/s from 500 to 600000, not 600001"},
      {{"--bitrate", "99999999999999999999999"},
       "--bitrate: expected a whole number of bit/s from 500 to 600000, not 99999999999999999999999"},
      {{"--reverb", "101"}, "--reverb: expected a whole number of percent from 0 to 100, not 101"},
      {{"--reverb", ""}, "--reverb: expected a whole number of percent from 0 to 100, not "},
      {{"--reverb"}, "--reverb: missing value"},
      {{"--sim-loss", "1.5"}, "--sim-loss: expected a probability from 0 to 1, not 1.5"},
      {{"--sim-loss", "-0.1"}, "--sim-loss: expected a probability from 0 to 1, not -0.1"},
      {{"--sim-loss", "nan"}, "--sim-loss: expected a probability from 0 to 1, not nan"},
      {{"--sim-delay-ms", "10001"}, "--sim-delay-ms: expected a whole number of ms from 0 to 10000, not 10001"},
      {{"--sim-jitter-ms", "1e3"}, "--sim-jitter-ms: expected a whole number of ms from 0 to 10000, not 1e3"},
      {{"--sim-seed", "18446744073709551616"},
       "--sim-seed: expected a whole number from 0 to 18446744073709551615, not 18446744073709551616"},
      {{"--sim-for", "-1"}, "--sim-for: not a usable number: -1"},
      {{"--sim-for"}, "--sim-for: missing value"},
      {{"--sim-bogus", "1"}, "unknown option --sim-bogus"},
  };
  for (const auto& c : cases) {
    const auto options = parse_cli_options(c.args);
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error().text(), c.error);
  }
}

// Each option must appear with its value placeholder exactly as written.
TEST(CliOptions, HelpListsEveryEngineAndSimulationOption) {
  const std::string usage = cli_usage();
  for (const char* option : {"--jitter-target FRAMES", "--buffer-frames N", "--bitrate BPS", "--reverb PERCENT",
                             "--sim-loss P", "--sim-delay-ms D", "--sim-jitter-ms J", "--sim-seed N",
                             "--sim-for SECONDS"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace ondara

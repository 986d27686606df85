#include "cli/cli_options.h"

#include <gtest/gtest.h>

namespace ondara {
namespace {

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

}  // namespace
}  // namespace ondara

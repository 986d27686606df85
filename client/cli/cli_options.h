// ondara-cli's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/session_config.h"

namespace ondara {

enum class AudioChoice { system, virtual_host };

struct CliOptions {
  SessionConfig config;
  bool print_stats = false;
  std::optional<double> duration_s;  // absent: until SIGINT or SIGTERM
  AudioChoice audio = AudioChoice::system;
  std::optional<double> tone_hz;
  std::optional<std::string> input_file;   // WAV the virtual input plays instead of the tone
  std::optional<std::string> output_file;  // WAV the virtual output records
  bool list_devices = false;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. Errors name the offending option; the file
// options need --audio virtual ("--input-file needs --audio virtual") and exclude --tone.
Result<CliOptions> parse_cli_options(const std::vector<std::string>& args);

// The --help text.
std::string cli_usage();

}  // namespace ondara

#include "cli/cli_options.h"

#include <cmath>
#include <cstdlib>

namespace ondara {

namespace {

// A finite number >= minimum, or an error naming the option.
Result<double> parse_number(const std::string& option, const std::string& text, double minimum) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < minimum) {
    return make_error(option + ": not a usable number: " + text);
  }
  return value;
}

// Checked after every argument is read, so the options may come in any order.
MaybeError check_virtual_files(const CliOptions& options) {
  const bool is_virtual = options.audio == AudioChoice::virtual_host;
  if (options.input_file && !is_virtual) return make_error("--input-file needs --audio virtual");
  if (options.output_file && !is_virtual) return make_error("--output-file needs --audio virtual");
  if (options.input_file && options.tone_hz) return make_error("--input-file: cannot be used with --tone");
  return std::nullopt;
}

}  // namespace

std::string cli_usage() {
  return "usage: ondara-cli --server ADDR --room ROOM --name NAME [options]\n"
         "\n"
         "  --server ADDR       signaling server, host or host:port (default " + default_server_address() + ")\n"
         "  --room ROOM         room to join (default: a generated room-NNNNNN)\n"
         "  --name NAME         display name (default: anonymous)\n"
         "  --stats             print the per-peer statistics line every 2 s\n"
         "  --duration SECONDS  leave after this long (default: until Ctrl-C)\n"
         "  --audio system|virtual  real devices (default) or the virtual host\n"
         "  --tone HZ           virtual input plays a sine at HZ instead of silence\n"
         "  --input-file PATH   virtual input plays this WAV once, then silence\n"
         "                      (48000 Hz, mono or stereo, 16-bit or float)\n"
         "  --output-file PATH  virtual output is recorded to this WAV (float stereo, 48000 Hz)\n"
         "  --pcm16             send uncompressed 16-bit PCM instead of Opus\n"
         "  --input NAME        capture device (a part of its name)\n"
         "  --output NAME       playback device (a part of its name)\n"
         "  --list-devices      print the system's input and output devices and exit\n"
         "  --help, --version\n";
}

Result<CliOptions> parse_cli_options(const std::vector<std::string>& args) {
  CliOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Options that take a value read the next argument.
    const auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return make_error(option + ": missing value");
      return args[++i];
    };
    if (option == "--stats") {
      options.print_stats = true;
    } else if (option == "--pcm16") {
      options.config.pcm16 = true;
    } else if (option == "--list-devices") {
      options.list_devices = true;
    } else if (option == "--help" || option == "-h") {
      options.help = true;
    } else if (option == "--version") {
      options.version = true;
    } else if (option == "--server" || option == "--room" || option == "--name" || option == "--input" ||
               option == "--output" || option == "--duration" || option == "--audio" || option == "--tone" ||
               option == "--input-file" || option == "--output-file") {
      auto text = value();
      if (!text) return text.error();
      if (option == "--server") options.config.server = *text;
      if (option == "--room") options.config.room = *text;
      if (option == "--name") options.config.name = *text;
      if (option == "--input") options.config.input_device = *text;
      if (option == "--output") options.config.output_device = *text;
      if (option == "--input-file") options.input_file = *text;
      if (option == "--output-file") options.output_file = *text;
      if (option == "--duration") {
        auto seconds = parse_number(option, *text, 0.0);
        if (!seconds) return seconds.error();
        options.duration_s = *seconds;
      }
      if (option == "--tone") {
        auto hz = parse_number(option, *text, 1.0);
        if (!hz) return hz.error();
        options.tone_hz = *hz;
      }
      if (option == "--audio") {
        if (*text == "system") {
          options.audio = AudioChoice::system;
        } else if (*text == "virtual") {
          options.audio = AudioChoice::virtual_host;
        } else {
          return make_error("--audio: expected system or virtual, not " + *text);
        }
      }
    } else {
      return make_error("unknown option " + option);
    }
  }
  if (auto error = check_virtual_files(options)) return *error;
  return options;
}

}  // namespace ondara

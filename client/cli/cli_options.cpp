/*
 * Turns ondara-cli's argument list into CliOptions. parse_cli_options walks the arguments once: it
 * sets flags directly, reads the value of a value-taking option from the next argument, and hands
 * the engine and --sim-* options to read_tuning, which passes the simulation ones on to
 * read_simulation. Numbers go through parse_number (finite reals with a lower bound) or
 * parse_whole (decimal integers within a range), and their errors name the option. The first error
 * ends parsing, and the checks that span several options run in check_virtual_files only after
 * every argument is read.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ondara {

namespace {

// Longer holds would only fill the jitter buffer's surplus and be dropped.
constexpr std::uint64_t max_sim_hold_ms = 10'000;

// A finite number >= minimum, or an error naming the option.
Result<double> parse_number(const std::string& option, const std::string& text, double minimum) {
  // strtod sets end to where conversion stopped, and the whole text must be consumed. So "12ms"
  // stops at 'm' and fails, while "inf" and "nan" parse but are then rejected by isfinite.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The empty check is needed because strtod on "" leaves end at the start, which equals the end
  // of an empty string, so the consumption test alone would accept it as 0.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < minimum) {
    return make_error(option + ": not a usable number: " + text);
  }
  return value;
}

// A whole decimal number in [minimum, maximum], or an error that names the option and the range.
Result<std::uint64_t> parse_whole(const std::string& option, const std::string& text, std::uint64_t minimum,
                                  std::uint64_t maximum, const std::string& unit) {
  // Every failure reports the same text. For example, parse_whole("--reverb", "150", 0, 100,
  // "percent") yields "--reverb: expected a whole number of percent from 0 to 100, not 150"; an
  // empty unit drops the " of ..." part.
  const auto range_error = [&] {
    const std::string of_unit = unit.empty() ? "" : " of " + unit;
    return make_error(option + ": expected a whole number" + of_unit + " from " + std::to_string(minimum) + " to " +
                      std::to_string(maximum) + ", not " + text);
  };
  // Only digits are allowed, so a sign, spaces or a prefix that strtoull would otherwise take (it
  // accepts "-1" and wraps it) are refused here. Texts longer than the 20 digits of the largest
  // 64-bit value are refused before conversion.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return range_error();
  }
  // errno is cleared because strtoull only sets it on failure. ERANGE then marks a 20-digit text
  // above the 64-bit maximum, for which strtoull returns its largest value.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < minimum || value > maximum) return range_error();
  return static_cast<std::uint64_t>(value);
}

// read_tuning sends any name it does not match to read_simulation, whose last branch treats it as
// --sim-for. A name added here needs its own branch in one of them.
constexpr const char* tuning_options[] = {"--jitter-target", "--buffer-frames", "--bitrate",
                                          "--reverb",        "--sim-loss",      "--sim-delay-ms",
                                          "--sim-jitter-ms", "--sim-seed",      "--sim-for"};

bool is_tuning_option(const std::string& option) {
  return std::find(std::begin(tuning_options), std::end(tuning_options), option) != std::end(tuning_options);
}

// Any --sim-* option turns the simulation on; the others keep their defaults.
MaybeError read_simulation(SessionConfig& config, const std::string& option, const std::string& text) {
  // The first --sim-* option creates the settings with their defaults, and later ones reuse them,
  // so several sim options fill one NetSimSettings.
  NetSimSettings& sim = config.net_sim ? *config.net_sim : config.net_sim.emplace();
  if (option == "--sim-loss") {
    auto loss = parse_number(option, text, 0.0);
    // A parse failure and a value above 1 both get this probability message in place of
    // parse_number's generic text.
    if (!loss || *loss > 1.0) return make_error(option + ": expected a probability from 0 to 1, not " + text);
    sim.loss = *loss;
  } else if (option == "--sim-delay-ms" || option == "--sim-jitter-ms") {
    // The cap of max_sim_hold_ms (10000) fits in 32 bits, so the narrowing cast below keeps the
    // value.
    auto ms = parse_whole(option, text, 0, max_sim_hold_ms, "ms");
    if (!ms) return ms.error();
    (option == "--sim-delay-ms" ? sim.delay_ms : sim.jitter_ms) = static_cast<std::uint32_t>(*ms);
  } else if (option == "--sim-seed") {
    // The seed may be any 64-bit value; the empty unit leaves " of ..." out of the error.
    auto seed = parse_whole(option, text, 0, std::numeric_limits<std::uint64_t>::max(), "");
    if (!seed) return seed.error();
    sim.seed = *seed;
  } else {  // --sim-for
    auto seconds = parse_number(option, text, 0.0);
    if (!seconds) return seconds.error();
    sim.duration_s = *seconds;
  }
  return std::nullopt;
}

// Reads one of tuning_options (an engine setting or a network-simulation option) into `options`.
MaybeError read_tuning(CliOptions& options, const std::string& option, const std::string& text) {
  SessionConfig& config = options.config;
  // Binds this option and text, so each branch gives only its range and unit.
  const auto whole = [&](std::uint64_t minimum, std::uint64_t maximum, const char* unit) {
    return parse_whole(option, text, minimum, maximum, unit);
  };
  if (option == "--jitter-target") {
    // The bounds are the configuration's named limits, while the usage text states them as literal
    // numbers.
    auto frames = whole(min_jitter_target_frames, max_jitter_target_frames, "frames");
    if (!frames) return frames.error();
    config.jitter_target_frames = *frames;
  } else if (option == "--buffer-frames") {
    auto frames = whole(min_buffer_frames, max_buffer_frames, "frames");
    if (!frames) return frames.error();
    config.buffer_frames = static_cast<std::uint32_t>(*frames);
  } else if (option == "--bitrate") {
    auto bps = whole(min_opus_bitrate, max_opus_bitrate, "bit/s");
    if (!bps) return bps.error();
    config.opus_bitrate = static_cast<std::int32_t>(*bps);
  } else if (option == "--reverb") {
    auto percent = whole(0, max_reverb_percent, "percent");
    if (!percent) return percent.error();
    config.reverb_percent = static_cast<std::uint32_t>(*percent);
  } else {
    // Only --sim-* names reach this branch, because parse_cli_options calls read_tuning only for
    // names in tuning_options.
    return read_simulation(config, option, text);
  }
  return std::nullopt;
}

// Checked after every argument is read, so the options may come in any order.
MaybeError check_virtual_files(const CliOptions& options) {
  const bool is_virtual = options.audio == AudioChoice::virtual_host;
  if (options.input_file && !is_virtual) return make_error("--input-file needs --audio virtual");
  if (options.output_file && !is_virtual) return make_error("--output-file needs --audio virtual");
  // The file and the tone exclude each other whatever --audio is; with system audio the earlier
  // checks already return first.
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
         "\n"
         "engine settings:\n"
         "  --jitter-target FRAMES  initial and minimum jitter target in 2.5 ms frames, 1-60 (default 2)\n"
         "  --buffer-frames N   device buffer for both streams, 1-4320 frames (default 128)\n"
         "  --bitrate BPS       Opus bitrate, 500-600000 bit/s (default 256000)\n"
         "  --reverb PERCENT    initial reverb, 0-100 (default 0)\n"
         "\n"
         "network simulation, on the datagrams this client receives (off unless a --sim option is given):\n"
         "  --sim-loss P        drop each datagram with probability P, 0-1 (default 0)\n"
         "  --sim-delay-ms D    hold every kept datagram D ms, 0-10000 (default 0)\n"
         "  --sim-jitter-ms J   plus a uniformly random 0 to J ms, 0-10000, so order may change (default 0)\n"
         "  --sim-seed N        seed of the random drops and holds (default 1)\n"
         "  --sim-for SECONDS   simulate only for the first SECONDS of the session (default: always)\n"
         "\n"
         "  --help, --version\n";
}

Result<CliOptions> parse_cli_options(const std::vector<std::string>& args) {
  CliOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Options that take a value read the next argument.
    const auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return make_error(option + ": missing value");
      // Pre-incrementing i makes the outer loop skip the consumed value. A value may itself start
      // with "--", so "--name --stats" sets the name to "--stats".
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
      // A repeated option overwrites the earlier one, so the last occurrence wins.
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
        // A tone needs at least 1 Hz, while a duration of 0 is accepted.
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
    } else if (is_tuning_option(option)) {
      auto text = value();
      if (!text) return text.error();
      if (auto error = read_tuning(options, option, *text)) return *error;
    } else {
      return make_error("unknown option " + option);
    }
  }
  if (auto error = check_virtual_files(options)) return *error;
  return options;
}

}  // namespace ondara

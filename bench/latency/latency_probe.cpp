// ondara_latency_probe: the measuring half of bench/latency/run.
//
//   ondara_latency_probe clicks OUT.wav SECONDS SPACING_MS
//       writes a stereo click train for a virtual input
//   ondara_latency_probe files SENT.wav SENT_START_NS HEARD.wav HEARD_START_NS BUFFER_FRAMES SPACING_MS
//       finds the clicks of SENT.wav (played by A's virtual input, whose first callback was at
//       SENT_START_NS on the steady clock) in HEARD.wav (recorded by B's virtual output, first
//       callback at HEARD_START_NS) and prints the one-way latency summary
//   ondara_latency_probe jack NAME SECONDS SPACING_MS
//       a JACK client NAME with ports out and in: clicks out, onsets in, latency summary
//
// The summary line is "median=… p95=… max=… heard=N missed=M" (milliseconds).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clicks.h"
#include "core/wav_file.h"
#include "jack_clicks.h"

namespace {

using namespace ondara;
using namespace ondara::bench;

int fail(const std::string& text) {
  std::fprintf(stderr, "ondara_latency_probe: %s\n", text.c_str());
  return 1;
}

int write_clicks(const std::string& path, double seconds, double spacing_ms) {
  const std::vector<float> mono = click_train(seconds, spacing_ms);
  std::vector<float> stereo(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  auto writer = WavWriter::create(path);
  if (!writer) return fail(writer.error().text());
  if (auto error = writer->append(stereo)) return fail(error->text());
  return 0;
}

// A device hands over a captured buffer one period after its first sample was taken, and plays
// a filled buffer one period after the callback (while the previous one plays). So the sample
// at index i of the input file was captured at start - period + i / rate, and the sample at
// index j of the output file is heard at start + period + j / rate.
std::vector<double> onset_times_ms(const WavData& wav, long long start_ns, double shift_ms) {
  std::vector<double> times;
  for (const auto onset : find_onsets(left_channel(wav.samples))) {
    times.push_back(static_cast<double>(start_ns) / 1e6 + shift_ms + static_cast<double>(onset) * 1000.0 / click_rate_hz);
  }
  return times;
}

int compare_files(const std::vector<std::string>& a) {
  const auto sent = read_wav(a[0]);
  if (!sent) return fail(sent.error().text());
  const auto heard = read_wav(a[2]);
  if (!heard) return fail(heard.error().text());
  const double period_ms = std::atof(a[4].c_str()) * 1000.0 / click_rate_hz;
  const double spacing_ms = std::atof(a[5].c_str());
  const auto sent_ms = onset_times_ms(*sent, std::atoll(a[1].c_str()), -period_ms);
  const auto heard_ms = onset_times_ms(*heard, std::atoll(a[3].c_str()), period_ms);
  std::printf("%s\n", summary(match_onsets(sent_ms, heard_ms, spacing_ms - 10.0)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "clicks" && rest.size() == 3) {
    return write_clicks(rest[0], std::atof(rest[1].c_str()), std::atof(rest[2].c_str()));
  }
  if (command == "files" && rest.size() == 6) return compare_files(rest);
  if (command == "jack" && rest.size() == 3) {
    const auto result = run_jack_clicks(rest[0], std::atof(rest[1].c_str()), std::atof(rest[2].c_str()));
    if (!result.error.empty()) return fail(result.error);
    std::printf("%s\n", summary(result.report).c_str());
    return 0;
  }
  return fail("usage: clicks OUT.wav SECONDS SPACING_MS | files SENT.wav SENT_NS HEARD.wav HEARD_NS BUFFER_FRAMES "
              "SPACING_MS | jack NAME SECONDS SPACING_MS");
}

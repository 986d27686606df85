// ondara-cli: the session engine without a window. The session log goes to standard output as
// it is written; Ctrl-C, SIGTERM or --duration leaves the room in order.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/cli_options.h"
#include "core/audio_devices.h"
#include "core/rtaudio_host.h"
#include "core/session.h"
#include "core/virtual_audio_host.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void print_devices(ondara::AudioHost& host) {
  std::cout << "Input devices:\n";
  for (const auto& name : ondara::list_device_names(host, ondara::DeviceKind::input)) std::cout << "  " << name << "\n";
  std::cout << "Output devices:\n";
  for (const auto& name : ondara::list_device_names(host, ondara::DeviceKind::output)) std::cout << "  " << name << "\n";
}

// One line per virtual stream with the steady clock (CLOCK_MONOTONIC, shared by every process on
// the machine) at its first callback, so a harness can line up files recorded by two clients.
void print_stream_start(ondara::DeviceKind kind, std::chrono::steady_clock::time_point first) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count();
  std::printf("virtual %s: first callback at steady %lld ns\n", kind == ondara::DeviceKind::input ? "input" : "output",
              static_cast<long long>(ns));
  std::fflush(stdout);
}

// Runs until a signal or the duration ends, then leaves and waits until every worker has let go
// of the session, so the signaling close frame is out before the process exits.
void run_until_stopped(ondara::Session session, std::optional<double> duration_s) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  while (!stop_requested) {
    if (duration_s && std::chrono::duration<double>(Clock::now() - started).count() >= *duration_s) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::weak_ptr<ondara::SessionShared> watch = session.shared;
  session.shared->running.store(false);
  { ondara::Session leaving = std::move(session); }
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ondara::parse_cli_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "ondara-cli: " << options.error().text() << "\n" << ondara::cli_usage();
    return 2;
  }
  if (options->help) {
    std::cout << ondara::cli_usage();
    return 0;
  }
  if (options->version) {
    std::cout << "ondara-cli " << ONDARA_VERSION << "\n";
    return 0;
  }
  if (options->list_devices) {
    print_devices(*ondara::make_system_audio_host());
    return 0;
  }

  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);

  auto host = options->audio == ondara::AudioChoice::virtual_host
                  ? ondara::make_virtual_audio_host(
                        {.tone_hz = options->tone_hz,
                         .input_file = options->input_file,
                         .output_file = options->output_file,
                         .on_stream_start = print_stream_start})
                  : ondara::make_system_audio_host();
  auto session = ondara::start_session(host, options->config, options->print_stats);
  if (!session) {
    std::cerr << "Could not start: " << session.error().text() << "\n";
    return 1;
  }
  run_until_stopped(std::move(*session), options->duration_s);
  return 0;
}

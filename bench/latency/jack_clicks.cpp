#include "jack_clicks.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace ondara::bench {

namespace {

// Everything the process callback touches, allocated before the client is activated.
struct ClickState {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  std::vector<float> burst;
  std::uint64_t burst_onset = 0;  // where the detector fires inside one burst
  std::uint64_t spacing_frames = 0;
  std::uint64_t first_click = 0;  // absolute frame of the first click, fixed by the first cycle
  bool started = false;
  std::uint64_t quiet_frames = 0;
  std::uint64_t last_loud = 0;
  bool heard_any = false;
  std::vector<std::uint64_t> sent;   // absolute frames of sent onsets
  std::vector<std::uint64_t> heard;  // absolute frames of heard onsets
  std::atomic<bool> sending{true};
};

void push(std::vector<std::uint64_t>& list, std::uint64_t value) {
  if (list.size() < list.capacity()) list.push_back(value);
}

// Real-time: no allocation (the onset lists were reserved), no lock, no system call.
int process(jack_nframes_t frames, void* argument) {
  auto& s = *static_cast<ClickState*>(argument);
  const std::uint64_t cycle = jack_last_frame_time(s.client);
  if (!s.started) {
    s.started = true;
    s.first_click = cycle + s.spacing_frames;
  }
  auto* out = static_cast<float*>(jack_port_get_buffer(s.out, frames));
  const auto* in = static_cast<const float*>(jack_port_get_buffer(s.in, frames));
  const bool sending = s.sending.load(std::memory_order_relaxed);
  for (jack_nframes_t i = 0; i < frames; ++i) {
    const std::uint64_t now = cycle + i;
    out[i] = 0.0f;
    if (sending && now >= s.first_click) {
      const std::uint64_t into = (now - s.first_click) % s.spacing_frames;
      if (into < s.burst.size()) out[i] = s.burst[into];
      if (into == s.burst_onset) push(s.sent, now);
    }
    if (std::fabs(in[i]) < 0.4f) continue;
    if (!s.heard_any || now - s.last_loud > s.quiet_frames) push(s.heard, now);
    s.heard_any = true;
    s.last_loud = now;
  }
  return 0;
}

std::vector<double> to_ms(const std::vector<std::uint64_t>& frames) {
  std::vector<double> ms;
  for (const auto f : frames) ms.push_back(static_cast<double>(f) * 1000.0 / click_rate_hz);
  return ms;
}

}  // namespace

JackClicksResult run_jack_clicks(const std::string& name, double seconds, double spacing_ms) {
  JackClicksResult result;
  ClickState state;
  state.burst = click_burst();
  state.burst_onset = find_onsets(state.burst).at(0);
  state.spacing_frames = static_cast<std::uint64_t>(spacing_ms / 1000.0 * click_rate_hz);
  state.quiet_frames = static_cast<std::uint64_t>(0.1 * click_rate_hz);
  const auto clicks = static_cast<std::size_t>(seconds * 1000.0 / spacing_ms) + 16;
  state.sent.reserve(clicks);
  state.heard.reserve(clicks * 4);

  jack_status_t status{};
  state.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (state.client == nullptr) {
    result.error = "cannot open a JACK client (status " + std::to_string(static_cast<int>(status)) + ")";
    return result;
  }
  state.out = jack_port_register(state.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  state.in = jack_port_register(state.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (state.out == nullptr || state.in == nullptr || jack_set_process_callback(state.client, process, &state) != 0 ||
      jack_activate(state.client) != 0) {
    jack_client_close(state.client);
    result.error = "cannot set up the JACK client's ports";
    return result;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // A last stretch without clicks lets the ones still on their way arrive.
  state.sending = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(spacing_ms)));
  jack_deactivate(state.client);
  jack_client_close(state.client);

  const auto sent = to_ms(state.sent);
  const auto heard = to_ms(state.heard);
  // Heard onsets after the last send are the tail; match against a window one spacing long.
  result.report = match_onsets(sent, heard, spacing_ms - 10.0);
  return result;
}

}  // namespace ondara::bench

/*
 * Starts a session and swaps its audio devices. start_session builds one SessionShared from the
 * config and a freshly bound UDP socket, opens and starts both streams, then launches the workers,
 * each holding its own reference to that state, and only then fills a Session. A device swap opens
 * and starts the new stream before the old one is dropped.
 */
#include "core/session.h"

#include <utility>

#include "core/audio_devices.h"
#include "core/capture.h"
#include "core/platform_thread.h"
#include "core/signaling_client.h"
#include "core/transport.h"

namespace ondara {

namespace {

// Each receive on the session socket gives up after this many milliseconds without data.
constexpr int receive_timeout_ms = 200;

using WorkerBody = void (*)(std::shared_ptr<SessionShared>);

// Starts the wanted workers in table order; each thread owns a copy of the shared pointer, so the
// state outlives the Session. On a failed start, running is cleared and the error returned.
MaybeError start_workers(const std::shared_ptr<SessionShared>& shared, bool print_stats) {
  struct Worker {
    const char* name;
    WorkerBody body;
    bool wanted;
  };
  const Worker workers[] = {
      {"encode-send", run_encode_send, true}, {"udp-recv", run_udp_recv, true},
      {"punch", run_punch, true},             {"stats", run_stats, print_stats},
      {"signaling", run_signaling, true},
  };
  for (const Worker& worker : workers) {
    if (!worker.wanted) continue;
    auto body = worker.body;
    if (auto error = start_named_thread(worker.name, [body, shared] { body(shared); })) {
      // The threads already started would otherwise run on with no one to stop them.
      shared->running.store(false, std::memory_order_relaxed);
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

// Leaving first stops the overwritten session's workers and drops its streams; the moved-from
// smart pointers end up null, so other's destructor finds no state to stop.
Session& Session::operator=(Session&& other) {
  if (this != &other) {
    leave();
    host = std::move(other.host);
    input_stream = std::move(other.input_stream);
    output_stream = std::move(other.output_stream);
    shared = std::move(other.shared);
  }
  return *this;
}

Session::~Session() { leave(); }

// A repeated call does nothing more: with shared already null the store is skipped and the resets
// have nothing to drop.
void Session::leave() {
  if (shared) shared->running.store(false, std::memory_order_relaxed);
  shared.reset();
  input_stream.reset();
  output_stream.reset();
}

// An early return drops what was built so far, so a playback device that fails to open takes the
// capture stream and the shared state with it.
Result<Session> start_session(std::shared_ptr<AudioHost> host, SessionConfig config, bool print_stats) {
  ensure_socket_layer();
  auto socket = UdpSocket::bind("0.0.0.0", 0);
  if (!socket) return wrap_error("bind udp", socket.error());
  if (auto error = socket->set_receive_timeout(receive_timeout_ms)) return *error;

  auto shared = std::make_shared<SessionShared>(std::move(config), std::move(*socket));

  auto input = open_input_stream(*host, shared, shared->config.input_device);
  if (!input) return input.error();
  auto output = open_output_stream(*host, shared, shared->config.output_device);
  if (!output) return output.error();

  if (auto error = (*input)->start()) return *error;
  if (auto error = (*output)->start()) return *error;

  if (auto error = start_workers(shared, print_stats)) return *error;

  Session session;
  session.host = std::move(host);
  session.input_stream = std::move(*input);
  session.output_stream = std::move(*output);
  session.shared = std::move(shared);
  return session;
}

namespace {

// current is replaced only after the new stream has opened and started; on either failure the new
// stream is destroyed on return and current is untouched.
template <class Open>
MaybeError replace_stream(std::unique_ptr<AudioStream>& current, Open open) {
  auto opened = open();
  if (!opened) return opened.error();
  if (auto error = (*opened)->start()) return error;
  current = std::move(*opened);  // dropping the old stream stops it
  return std::nullopt;
}

}  // namespace

MaybeError switch_input(Session& session, const std::optional<std::string>& name) {
  SessionShared& shared = *session.shared;
  // Opening installs the new stream's rings. Should the new stream then fail to start, the old
  // one keeps capturing, so its rings go back in place rather than leaving the send silent.
  auto previous_capture = shared.capture_ring.get();
  auto previous_monitor = shared.monitor_ring.get();
  auto opened = open_input_stream(*session.host, session.shared, name);
  if (!opened) return opened.error();
  // Starting failed: the old consumers go back before the unstarted new stream is destroyed on
  // return.
  if (auto error = (*opened)->start()) {
    shared.capture_ring.set(std::move(previous_capture));
    shared.monitor_ring.set(std::move(previous_monitor));
    return error;
  }
  session.input_stream = std::move(*opened);
  return std::nullopt;
}

MaybeError switch_output(Session& session, const std::optional<std::string>& name) {
  return replace_stream(session.output_stream,
                        [&] { return open_output_stream(*session.host, session.shared, name); });
}

}  // namespace ondara

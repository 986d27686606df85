// Starting a session, switching its devices, and the handle the user interface holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/audio_host.h"
#include "core/error.h"
#include "core/session_config.h"
#include "core/session_shared.h"

namespace ondara {

// A running session, owned by the user interface. Leaving is dropping it: its destructor
// clears `running` (every worker ends at its next loop test), then lets go of the shared state,
// the capture stream and the playback stream, in that order. The shared state and its socket
// live on until the last worker thread has ended.
struct Session {
  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&& other);
  ~Session();

  std::shared_ptr<AudioHost> host;
  std::unique_ptr<AudioStream> input_stream;
  std::unique_ptr<AudioStream> output_stream;
  std::shared_ptr<SessionShared> shared;

 private:
  void leave();
};

// Binds the UDP socket, builds the shared state, opens and starts the capture and then the
// playback stream, and starts the worker threads "encode-send", "udp-recv", "punch", "stats"
// (only with print_stats) and "signaling", in that order. Returns at once: no network wait.
// Errors: "bind udp" over the system's text; the device errors of open_input_stream /
// open_output_stream; the audio layer's start error; the system's thread error.
// User-interface thread.
Result<Session> start_session(std::shared_ptr<AudioHost> host, SessionConfig config, bool print_stats);

// Replace the running capture / playback stream with one for the named device (absent: the
// system default). On error the running stream stays in place. User-interface thread.
MaybeError switch_input(Session& session, const std::optional<std::string>& name);
MaybeError switch_output(Session& session, const std::optional<std::string>& name);

}  // namespace ondara

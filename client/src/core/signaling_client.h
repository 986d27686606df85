// The signaling client: joins the room over WebSocket and turns server messages into changes
// of the session's shared state (my_id, relay_token, relay_addr, joined, peers, log).
#pragma once

#include <memory>

namespace ondara {

struct SessionShared;

// Body of the "signaling" thread. Creates its own single-threaded asio runtime, logs
// "connecting to ws://…/ws ...", connects to the configured server, sends "join" and handles
// "joined", "peer-joined", "peer-left" and "peer-endpoint" until `running` is cleared (then it
// sends a close frame, noticed within 500 ms) or the connection ends (then, while `running` is
// set, it logs "シグナリング切断: " and the reason). Clears `joined` on the way out; never
// reconnects. Signaling thread only; blocks until done.
void run_signaling(std::shared_ptr<SessionShared> shared);

}  // namespace ondara

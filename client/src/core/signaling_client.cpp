#include "core/signaling_client.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/session_shared.h"
#include "core/signaling_handler.h"
#include "core/signaling_protocol.h"
#include "core/transport.h"
#include "core/udp_socket.h"

namespace ondara {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each wait for a frame is bounded so that a cleared `running` is seen within this time.
constexpr auto frame_wait_limit = std::chrono::milliseconds(500);
constexpr int relay_register_count = 3;
constexpr auto relay_register_gap = std::chrono::milliseconds(50);
// Beast's close completes only when the server answers the close frame; a server that never
// answers must not keep the thread alive after the user has left.
constexpr auto close_wait_limit = std::chrono::seconds(1);

// Runs handlers until `done` is set or `deadline` passes. True when done.
bool run_until(asio::io_context& io, const bool& done, Clock::time_point deadline) {
  while (!done) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(deadline) == 0) return done;
  }
  return true;
}

void run_until_done(asio::io_context& io, const bool& done) {
  while (!done) {
    if (io.stopped()) io.restart();
    if (io.run_one() == 0) return;
  }
}

// Starts one asynchronous operation through `start(handler)` and runs the runtime until it has
// completed; its error code, if any.
template <class Start>
beast::error_code await(asio::io_context& io, Start&& start) {
  beast::error_code result;
  bool done = false;
  start([&result, &done](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  run_until_done(io, done);
  return result;
}

class SignalingTask {
 public:
  SignalingTask(SessionShared& shared, asio::io_context& io)
      : shared_(shared), io_(io), address_(signaling_address(shared.config.server)), ws_(io) {
    effects_.relay_host = address_.host;
    effects_.resolve = resolve_ipv4;
    effects_.register_with_relay = [this] {
      for (int i = 0; i < relay_register_count; ++i) {
        send_relay_register(shared_);
        wait(relay_register_gap);
      }
    };
  }

  MaybeError run() {
    log_line(shared_, "connecting to " + address_.url + " ...");
    if (auto error = connect()) return error;
    if (auto error = send_join()) return error;
    return receive_until_leave();
  }

 private:
  bool running() const { return shared_.running.load(std::memory_order_relaxed); }

  MaybeError connect() {
    // Resolved in place: this thread has nothing else to do meanwhile, and Asio's asynchronous
    // resolver would start a hidden helper thread of its own.
    tcp::resolver resolver(io_);
    beast::error_code ec;
    const tcp::resolver::results_type endpoints = resolver.resolve(address_.host, address_.port, ec);
    if (!ec) ec = await(io_, [&](auto done) { asio::async_connect(ws_.next_layer(), endpoints, done); });
    if (!ec) ec = await(io_, [&](auto done) { ws_.async_handshake(address_.host_and_port, "/ws", done); });
    if (ec) return wrap_error("websocket connect", make_error(ec.message()));
    return std::nullopt;
  }

  MaybeError send_join() {
    const std::string join = join_message(shared_.config.room, shared_.config.name);
    ws_.text(true);
    const beast::error_code ec = await(io_, [&](auto done) { ws_.async_write(asio::buffer(join), done); });
    if (ec) return make_error(ec.message());
    return std::nullopt;
  }

  void start_read() {
    read_pending_ = true;
    read_done_ = false;
    ws_.async_read(frame_, [this](beast::error_code ec, std::size_t) {
      read_error_ = ec;
      read_done_ = true;
      read_pending_ = false;
    });
  }

  MaybeError receive_until_leave() {
    while (running()) {
      if (!read_pending_) start_read();
      // A read left pending by a timed-out wait simply goes on at the next turn.
      if (!run_until(io_, read_done_, Clock::now() + frame_wait_limit)) continue;
      if (read_error_ == websocket::error::closed) return make_error("connection closed");
      if (read_error_) return make_error(read_error_.message());
      const bool text = ws_.got_text();
      const std::string payload = beast::buffers_to_string(frame_.data());
      frame_.consume(frame_.size());
      if (!text) continue;
      if (auto error = handle_server_text(shared_, effects_, payload)) return error;
    }
    close();
    return std::nullopt;
  }

  // Failures here are of no interest: the user has already left.
  void close() {
    bool closed = false;
    ws_.async_close(websocket::close_reason{}, [&closed](beast::error_code) { closed = true; });
    if (!run_until(io_, closed, Clock::now() + close_wait_limit)) {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    }
    run_until_done(io_, closed);
    // A read still pending ends with operation_aborted once our own close has gone out.
    if (read_pending_) run_until_done(io_, read_done_);
  }

  void wait(Clock::duration duration) {
    asio::steady_timer timer(io_, duration);
    (void)await(io_, [&](auto done) { timer.async_wait(done); });
  }

  SessionShared& shared_;
  asio::io_context& io_;
  const SignalingAddress address_;
  SignalingEffects effects_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer frame_;
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
};

MaybeError run_task(SessionShared& shared, asio::io_context& io) {
  try {
    SignalingTask task(shared, io);
    return task.run();
  } catch (const std::exception& e) {
    // Library exceptions (allocation, asio internals) end signaling like any other error.
    return make_error(e.what());
  }
}

}  // namespace

void run_signaling(std::shared_ptr<SessionShared> shared) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const boost::system::system_error& e) {
    log_line(*shared, "asio runtime: " + e.code().message());
    return;
  } catch (const std::exception& e) {
    log_line(*shared, std::string("asio runtime: ") + e.what());
    return;
  }
  const MaybeError error = run_task(*shared, *io);
  if (error && shared->running.load(std::memory_order_relaxed)) {
    log_line(*shared, "シグナリング切断: " + error->message);
  }
  shared->joined.store(false, std::memory_order_relaxed);
}

}  // namespace ondara

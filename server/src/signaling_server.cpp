/*
 * Runs the server's TCP side on one io_context: the acceptor hands each socket to an HttpSession,
 * which answers requests until a GET of /ws asks to upgrade, when the socket moves to a WsSession.
 * A WsSession's text frames go to Impl::on_text, which joins through the Registry and delivers the
 * resulting messages; its binary frames go to on_binary, which routes them to a desktop endpoint
 * or to another browser member's session. Impl refers to sessions only weakly, through connections
 * keyed by PeerId; each session stays alive through the shared_ptr captured by its pending
 * handlers. A failed read ends a joined member's membership through on_closed.
 */
#include "signaling_server.h"

#include <chrono>
#include <deque>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "signaling_messages.h"
#include "web_files.h"

namespace ondara {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Largest incoming WebSocket message; a larger one fails the read, which ends the connection and,
// for a joined member, its membership.
constexpr std::size_t max_message_bytes = 64 * 1024;
// A member that stops reading must not make the server hold its messages forever.
constexpr std::size_t max_queued_messages = 1024;
// Binary messages are audio, pings and pongs: 256 of them hold 0.64 s of one peer's audio (less
// with more peers), and anything queued behind them would be heard too late to be of use.
constexpr std::size_t max_queued_binary_messages = 256;
// Largest HTTP request body; the parser fails a larger request and on_request then drops the
// connection without answering.
constexpr std::size_t max_request_body_bytes = 4096;
// Covers reading each HTTP request; once the socket becomes a WebSocket its expiry is cleared and
// the WebSocket timeouts apply instead.
constexpr auto http_timeout = std::chrono::seconds(30);
// A silent connection is pinged at half this time and dropped at the full time, so members
// that vanished without closing leave their rooms. Clients answer pings by themselves, so only a
// frozen or unplugged machine stays silent this long; its peers keep hearing nothing from it
// meanwhile, so a short bound costs nothing.
constexpr auto default_idle_timeout = std::chrono::seconds(20);
// Pause before accepting again after an accept error other than cancellation.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

// std::endl flushes, so a process reading the standard output sees each line as soon as it is
// printed.
void print_line(const std::string& line) { std::cout << line << std::endl; }

std::string_view as_view(beast::string_view text) { return {text.data(), text.size()}; }

// Cuts off the query and fragment: "/ws?x=1" gives "/ws", so a query string does not stop the
// upgrade.
std::string_view target_path(beast::string_view target) {
  const std::string_view text = as_view(target);
  return text.substr(0, text.find_first_of("?#"));
}

class WsSession;

}  // namespace

// State shared by the acceptor, both session classes and the public SignalingServer calls;
// sessions keep a reference to it and call back into it from their handlers.
struct SignalingServer::Impl {
  Impl(asio::io_context& io, Registry& registry, std::optional<std::filesystem::path> web_root,
       ToDesktop to_desktop)
      : registry(registry),
        web_root(std::move(web_root)),
        to_desktop(std::move(to_desktop)),
        acceptor(io),
        retry_timer(io) {}

  void accept_next();
  void on_text(const std::shared_ptr<WsSession>& session, std::string_view text);
  void on_binary(PeerId sender, Bytes message);
  void on_closed(PeerId id);
  void deliver(const std::vector<Outgoing>& messages);
  void send_binary(PeerId member, Bytes inner);
  http::response<http::string_body> file_response(const http::request<http::string_body>& request) const;

  Registry& registry;
  std::optional<std::filesystem::path> web_root;
  ToDesktop to_desktop;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  // Holds joined members only: an entry is added on a successful join and erased in on_closed. A
  // lock that fails means the session is already gone.
  std::unordered_map<PeerId, std::weak_ptr<WsSession>> connections;
  // Read when each WebSocket is accepted, so a change applies only to connections accepted
  // afterwards.
  std::chrono::milliseconds idle_timeout = default_idle_timeout;
  std::uint64_t from_browser = 0;
  std::uint64_t browser_dropped = 0;
};

namespace {

using Impl = SignalingServer::Impl;

// One signaling connection. It joins at most once; its messages go out through a queue
// because a WebSocket allows one write at a time.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, Impl& server) : ws_(std::move(socket)), server_(server) {}

  // Beast's suggested server timeouts with the idle time replaced and keep-alive pings on: the
  // stream pings after half the idle time and fails the read at the full time. The TCP stream's
  // own expiry is cleared, so only these timeouts apply.
  void accept(const http::request<http::string_body>& request) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = server_.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(max_message_bytes);
    beast::get_lowest_layer(ws_).expires_never();
    // On a failed handshake the last reference goes and the socket closes; no member exists yet,
    // so nothing else needs undoing.
    ws_.async_accept(request, [self = shared_from_this()](const beast::error_code& error) {
      if (!error) self->read_next();
    });
  }

  // True once the connection joined or was refused: any further "join" is ignored.
  bool has_asked() const { return id_ != 0 || refused_; }
  void set_id(PeerId id) { id_ = id; }

  void send_text(std::string text) { enqueue({std::move(text), Frame::text}); }

  // False when the message was dropped.
  bool send_binary(Bytes bytes) {
    // Late audio is worth nothing, so a reader that falls behind loses audio, not its connection.
    if (queue_.size() >= max_queued_binary_messages) return false;
    // The binary cap counts every queued message, text included: with 256 of any kind waiting,
    // audio is dropped while text still queues up to 1024.
    enqueue({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), Frame::binary});
    return true;
  }

  // The close frame goes behind what is already queued, so earlier messages still go out first;
  // once it is sent, on_write clears the queue.
  void refuse(std::string reason) {
    refused_ = true;
    enqueue({std::move(reason), Frame::close});
  }

 private:
  enum class Frame { text, binary, close };
  struct Outbound {
    std::string data;  // the message, or the close reason
    Frame frame = Frame::text;
  };

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
      self->on_read(error);
    });
  }

  // A read error makes a joined session leave through on_closed, while an unjoined one just ends.
  // Binary frames from a connection that has not joined are discarded.
  void on_read(const beast::error_code& error) {
    if (error) {
      if (id_ != 0) server_.on_closed(id_);
      return;
    }
    if (ws_.got_text()) {
      server_.on_text(shared_from_this(), beast::buffers_to_string(buffer_.data()));
    } else if (id_ != 0) {
      server_.on_binary(id_, Bytes(static_cast<const std::uint8_t*>(buffer_.data().data()), buffer_.size()));
    }
    // Empties the buffer before the next read; otherwise the next message would be appended to
    // this one.
    buffer_.consume(buffer_.size());
    read_next();
  }

  void enqueue(Outbound outbound) {
    // At the cap the message is not queued and the socket is closed instead, so a reader that
    // stops reading loses its connection rather than holding unbounded memory.
    if (queue_.size() >= max_queued_messages) {
      // Closing the socket fails the pending read, which then ends the membership as usual.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    queue_.push_back(std::move(outbound));
    // Only one write may be outstanding, so a write starts here only when none is running;
    // otherwise on_write picks the message up.
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    auto on_written = [self = shared_from_this()](const beast::error_code& error, auto&&...) {
      self->on_write(error);
    };
    // The front stays queued until on_write, because asio::buffer refers to its string, which must
    // live until the write completes.
    const Outbound& front = queue_.front();
    if (front.frame == Frame::close) {
      ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, front.data), on_written);
    } else {
      // Sets the frame type for the next message written, so text and binary messages can
      // alternate on one connection.
      ws_.text(front.frame == Frame::text);
      ws_.async_write(asio::buffer(front.data), on_written);
    }
  }

  void on_write(const beast::error_code& error) {
    // After a failed write or a sent close frame nothing more may be written; the read side
    // sees the end of the connection.
    if (error || queue_.front().frame == Frame::close) {
      // Clears the queue but leaves writing_ set, so nothing queued afterwards is written on this
      // connection.
      queue_.clear();
      return;
    }
    queue_.pop_front();
    if (queue_.empty()) {
      writing_ = false;
    } else {
      write_next();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Outbound> queue_;
  bool writing_ = false;
  bool refused_ = false;
  // 0 means not joined; on_read, has_asked and on_text all test it that way.
  PeerId id_ = 0;
  Impl& server_;
};

// One plain HTTP connection: serves files until it upgrades to a WebSocket or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Impl& server) : stream_(std::move(socket)), server_(server) {}

  // A new parser for each request, because a Beast parser reads one message only; the 30 s expiry
  // covers reading this one request.
  void read_request() {
    parser_.emplace();
    parser_->body_limit(max_request_body_bytes);
    stream_.expires_after(http_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                       self->on_request(error);
                     });
  }

 private:
  void on_request(const beast::error_code& error) {
    if (error) return;
    http::request<http::string_body> request = parser_->release();
    const bool wants_signaling = target_path(request.target()) == "/ws";
    // Only an upgrade request for /ws becomes a WebSocket; the socket moves out of stream_, and
    // this HttpSession ends when its handler's reference goes.
    if (websocket::is_upgrade(request) && wants_signaling) {
      std::make_shared<WsSession>(stream_.release_socket(), server_)->accept(request);
      return;
    }
    // /ws without an upgrade gets 426, any other non-GET method gets 405 with Allow: GET, and
    // every other GET is looked up as a file.
    if (wants_signaling) {
      respond(plain_response(request, http::status::upgrade_required, "websocket only\n"));
    } else if (request.method() != http::verb::get) {
      auto response = plain_response(request, http::status::method_not_allowed, "GET only\n");
      response.set(http::field::allow, "GET");
      respond(std::move(response));
    } else {
      respond(server_.file_response(request));
    }
  }

  // Keeps the client's keep-alive choice; prepare_payload sets Content-Length from the body.
  static http::response<http::string_body> plain_response(const http::request<http::string_body>& request,
                                                          http::status status, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
  }

  // response_ is a member because async_write needs the message to outlive this call. After a
  // failed write or a response without keep-alive, the send side is shut down and nothing more is
  // read.
  void respond(http::response<http::string_body> response) {
    response_ = std::move(response);
    http::async_write(stream_, response_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
      if (error || !self->response_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_request();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;  // lives until its write completes
  Impl& server_;
};

}  // namespace

void SignalingServer::Impl::accept_next() {
  // Each accepted socket becomes an HttpSession and the next accept starts at once;
  // operation_aborted, from closing or cancelling the acceptor, ends the loop.
  acceptor.async_accept([this](const beast::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      std::make_shared<HttpSession>(std::move(socket), *this)->read_request();
      accept_next();
      return;
    }
    // Out of descriptors, for instance: retrying at once would only spin.
    retry_timer.expires_after(accept_retry_delay);
    // A failed or cancelled wait ends the accept loop.
    retry_timer.async_wait([this](const beast::error_code& wait_error) {
      if (!wait_error) accept_next();
    });
  });
}

// A session answers only its first valid join: text that is not a join is ignored before it, and
// all text is ignored after a join or refusal. The log line is printed whether the join succeeded
// or not.
void SignalingServer::Impl::on_text(const std::shared_ptr<WsSession>& session, std::string_view text) {
  if (session->has_asked()) return;
  const auto request = parse_join(text);
  if (!request) return;
  JoinOutcome outcome = registry.join(*request);
  print_line(outcome.log_line);
  if (outcome.refusal) {
    session->refuse(*outcome.refusal);
    return;
  }
  session->set_id(outcome.id);
  // Registered before deliver, so any message the join addresses to the new member reaches it.
  connections[outcome.id] = session;
  deliver(outcome.messages);
}

void SignalingServer::Impl::on_closed(PeerId id) {
  // Erased first, so nothing delivered below can reach the closing session.
  connections.erase(id);
  const LeaveOutcome outcome = registry.leave(id);
  if (!outcome.log_line.empty()) print_line(outcome.log_line);
  deliver(outcome.messages);
}

void SignalingServer::Impl::deliver(const std::vector<Outgoing>& messages) {
  // Each message is rendered to text separately, once for each recipient.
  for (const Outgoing& outgoing : messages) {
    const auto found = connections.find(outgoing.to);
    if (found == connections.end()) continue;
    // An entry whose session is already gone is skipped silently.
    if (const auto session = found->second.lock()) session->send_text(message_text(outgoing.message));
  }
}

void SignalingServer::Impl::on_binary(PeerId sender, Bytes message) {
  // The registry decides whether the packet goes on and where; only packets it passes on count in
  // from_browser. An Endpoint target goes out through to_desktop, and any other goes to that
  // browser member's WebSocket.
  const auto forward = registry.route_from_browser(sender, message);
  if (!forward) return;
  ++from_browser;
  if (const auto* endpoint = std::get_if<Endpoint>(&forward->to)) {
    to_desktop(forward->inner, *endpoint);
  } else {
    send_binary(std::get<BrowserConnection>(forward->to).id, forward->inner);
  }
}

void SignalingServer::Impl::send_binary(PeerId member, Bytes inner) {
  const auto found = connections.find(member);
  if (found == connections.end()) return;
  const auto session = found->second.lock();
  // A drop counts only when the session still exists and its queue was full; a member without a
  // connection counts nothing.
  if (session && !session->send_binary(inner)) ++browser_dropped;
}

http::response<http::string_body> SignalingServer::Impl::file_response(
    const http::request<http::string_body>& request) const {
  // Starts as a 404 and becomes 200 only when the target resolves to a file under the web root and
  // that file reads; without a web root every request is 404. nosniff tells browsers to keep the
  // declared Content-Type.
  http::response<http::string_body> response{http::status::not_found, request.version()};
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "not found\n";
  std::optional<std::string> content;
  const auto file = web_root ? resolve_web_path(*web_root, as_view(request.target())) : std::nullopt;
  if (file) content = read_web_file(*file);
  if (content) {
    response.result(http::status::ok);
    response.set(http::field::content_type, std::string(content_type_for(*file)));
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(*content);
  }
  response.prepare_payload();
  return response;
}

SignalingServer::SignalingServer(asio::io_context& io, Registry& registry,
                                 std::optional<std::filesystem::path> canonical_web_root, ToDesktop to_desktop)
    : impl_(std::make_unique<Impl>(io, registry, std::move(canonical_web_root), std::move(to_desktop))) {}

SignalingServer::~SignalingServer() = default;

MaybeError SignalingServer::listen(const tcp::endpoint& where) {
  const std::string name = "signaling on " + where.address().to_string() + " port " + std::to_string(where.port());
  beast::error_code error;
  tcp::acceptor& acceptor = impl_->acceptor;
  // Each step runs only if the one before succeeded, and the first error is returned; accepting
  // starts only after all succeed. reuse_address lets the server bind again to a port still in
  // TIME_WAIT.
  acceptor.open(where.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(where, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{name, {error.message()}};
  impl_->accept_next();
  return std::nullopt;
}

tcp::endpoint SignalingServer::local_endpoint() const {
  beast::error_code ignored;
  // Errors are ignored, so before a successful listen the result is a default endpoint.
  return impl_->acceptor.local_endpoint(ignored);
}

void SignalingServer::set_idle_timeout(std::chrono::milliseconds timeout) { impl_->idle_timeout = timeout; }

SignalingCounters SignalingServer::counters() const {
  // connections holds joined members only, so unjoined WebSockets are not counted.
  return {impl_->connections.size(), impl_->from_browser, impl_->browser_dropped};
}

void SignalingServer::deliver(const std::vector<Outgoing>& messages) { impl_->deliver(messages); }

void SignalingServer::send_binary(PeerId member, Bytes inner) { impl_->send_binary(member, inner); }

}  // namespace ondara

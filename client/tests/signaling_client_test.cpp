/*
 * Runs the signaling thread against a local scripted WebSocket server and checks both sides: what
 * the client sends (the join frame, the handshake headers, the close frame) and how each server
 * message changes the shared session state and its log. ScriptedServer does all its I/O on its own
 * io thread and records received frames under a mutex. Scripted sends are posted to that thread
 * and written one at a time. SignalingRun starts run_signaling on a fresh SessionShared and stops
 * it by clearing `running`. Tests poll with eventually until a frame count or log line appears,
 * then assert.
 */
#include "core/signaling_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/packet.h"
#include "core/session_shared.h"
#include "support/test_support.h"

namespace ondara {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::eventually;

// A WebSocket server on 127.0.0.1 that accepts one connection, records the opening request and
// every frame it receives ("<close>" for a close frame without status code), and sends what the
// test scripts, in order. All its I/O runs on its own thread.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port, read back on the next line. Only one accept is ever
  // started, and it is queued before the io thread runs, so a second client connection would never
  // be accepted.
  ScriptedServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) on_accept(std::move(socket));
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context drops pending reads and writes. The join comes before any member is
  // destroyed, which matters because the handlers capture this.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void send_text(std::string text) { enqueue({Outgoing::Kind::text, std::move(text)}); }
  void send_binary(std::string bytes) { enqueue({Outgoing::Kind::binary, std::move(bytes)}); }
  void close_connection() { enqueue({Outgoing::Kind::close, {}}); }

  // Returns a copy, so the caller can inspect it while the io thread keeps appending.
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // True once at least `count` entries have arrived. Extra entries also satisfy it, so tests
  // compare the full vector afterwards.
  bool wait_received(std::size_t count) const {
    return eventually([&] { return received().size() >= count; });
  }
  std::string request_target() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
  }
  // Keyed by the header name as sent, so names come out in alphabetical order and a repeated
  // header keeps only its last value.
  std::map<std::string, std::string> request_headers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
  }

 private:
  struct Outgoing {
    enum class Kind { text, binary, close } kind;
    std::string payload;
  };

  void on_accept(tcp::socket socket) {
    ws_.emplace(std::move(socket));
    // The upgrade request is read as plain HTTP before the WebSocket accept, so its target and
    // headers can be recorded. async_accept then answers this already-read request instead of
    // reading one itself.
    http::async_read(ws_->next_layer(), handshake_buffer_, request_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      record_request();
      ws_->async_accept(request_, [this](beast::error_code accept_ec) {
        if (accept_ec) return;
        // Sends scripted before the handshake finished wait in the outbox, because flush does
        // nothing until accepted_ is set. This flush writes them.
        accepted_ = true;
        read_next();
        flush();
      });
    });
  }

  void record_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::string(request_.target());
    for (const auto& field : request_) headers_[std::string(field.name_string())] = std::string(field.value());
  }

  void read_next() {
    ws_->async_read(frame_, [this](beast::error_code ec, std::size_t) {
      // A close frame from the client ends the read loop. `none` means the frame carried no status
      // code, so a bare close is recorded as "<close>" and a normal one as "<close 1000>".
      if (ec == websocket::error::closed) {
        const auto code = ws_->reason().code;
        record(code == websocket::close_code::none ? "<close>" : "<close " + std::to_string(code) + ">");
        return;
      }
      if (ec) {
        // Once this server has started its own close, the read fails as the connection ends. That
        // error is expected and is not recorded.
        if (!closing_) record("<error " + ec.message() + ">");
        return;
      }
      record(ws_->got_text() ? beast::buffers_to_string(frame_.data()) : "<binary>");
      // Emptying the buffer keeps frames apart; without it the next text would be recorded joined
      // to this one.
      frame_.consume(frame_.size());
      read_next();
    });
  }

  void record(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(entry));
  }

  void enqueue(Outgoing outgoing) {
    // Posting to the io thread keeps outbox_ and the three flags on one thread, so they need no
    // lock, and sends keep the order of the calls.
    asio::post(io_, [this, outgoing = std::move(outgoing)]() mutable {
      outbox_.push_back(std::move(outgoing));
      flush();
    });
  }

  void flush() {
    // Only one write is outstanding at a time. The next one starts from written(), after the
    // previous one finishes.
    if (!accepted_ || writing_ || outbox_.empty()) return;
    writing_ = true;
    const Outgoing& next = outbox_.front();
    if (next.kind == Outgoing::Kind::close) {
      closing_ = true;
      // The close uses the normal status code. Its error is ignored and the queue still advances.
      ws_->async_close(websocket::close_code::normal, [this](beast::error_code) { written(); });
      return;
    }
    // Sets whether this write goes out as a text frame or a binary frame.
    ws_->text(next.kind == Outgoing::Kind::text);
    // The payload stays at the front of the deque until written() pops it, so the buffer stays
    // valid for the whole write.
    ws_->async_write(asio::buffer(next.payload), [this](beast::error_code, std::size_t) { written(); });
  }

  void written() {
    writing_ = false;
    outbox_.pop_front();
    flush();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer handshake_buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer frame_;
  std::deque<Outgoing> outbox_;  // io thread only, like the three flags
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;

  // Guards the three recorded fields below, which the test thread reads while the io thread writes
  // them.
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  std::thread thread_;
};

// One session's signaling thread against `server`, stopped (running cleared) when destroyed.
class SignalingRun {
 public:
  // The session's UDP socket is bound to an ephemeral local port; the relay test checks that
  // registrations leave from it.
  explicit SignalingRun(const std::string& server, const std::string& room = "R", const std::string& name = "N") {
    SessionConfig config;
    config.server = server;
    config.room = room;
    config.name = name;
    auto socket = UdpSocket::bind("127.0.0.1", 0);
    EXPECT_TRUE(socket);
    shared_ = std::make_shared<SessionShared>(std::move(config), std::move(*socket));
    // The thread holds its own shared_ptr to the session state.
    thread_ = std::thread(run_signaling, shared_);
  }
  ~SignalingRun() { leave(); }

  void leave() {
    // Clearing running asks run_signaling to leave, and the join waits until it has.
    shared_->running.store(false);
    wait_for_end();
  }
  // For a task that ends by itself; `running` stays set.
  void wait_for_end() {
    if (thread_.joinable()) thread_.join();
  }

  SessionShared& shared() { return *shared_; }
  std::vector<std::string> log() const {
    // Copies the ring's lines while the log is held, giving the caller a snapshot.
    return shared_->log.with([](const LogRing& ring) {
      return std::vector<std::string>(ring.lines().begin(), ring.lines().end());
    });
  }
  bool wait_for_line(const std::string& line) const {
    return eventually([&] {
      const auto lines = log();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  std::size_t peer_count() {
    return shared_->peers.with([](const PeerTable& table) { return table.size(); });
  }

 private:
  std::shared_ptr<SessionShared> shared_;
  std::thread thread_;
};

// The first line the client logs for this server: the ws URL of its /ws path.
std::string connecting_line(const ScriptedServer& server) {
  return "connecting to ws://" + server.address() + "/ws ...";
}

// The token arrives as a decimal string, and the one peer is counted in the log line as "1 peers".
const std::string joined_with_bob = R"({"type":"joined","id":7,"token":"5","udpPort":9,"peers":[{"id":5,"name":"bob"}]})";
const std::string joined_line_with_bob = "joined room R as N (id=7, 1 peers)";

TEST(SignalingClient, SendsTheJoinAsFirstFrameAfterAPlainHandshake) {
  ScriptedServer server;
  // A non-ASCII room and a name with quotes show that the join escapes only what JSON needs.
  SignalingRun run(server.address(), "練習室", "민수 \"M\"");
  ASSERT_TRUE(server.wait_received(1));
  // Keys come in sorted order, and the UTF-8 text is sent as is with only the quotes escaped.
  EXPECT_EQ(server.received().front(), R"({"name":"민수 \"M\"","room":"練習室","transport":"udp","type":"join"})");
  EXPECT_EQ(server.request_target(), "/ws");
  // The standard opening handshake and nothing else: no subprotocol, no extra header.
  std::vector<std::string> names;
  for (const auto& header : server.request_headers()) names.push_back(header.first);
  // These are in alphabetical order because request_headers is a map, not in the order they came
  // on the wire.
  const std::vector<std::string> expected_names = {"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                                   "Upgrade"};
  EXPECT_EQ(names, expected_names);
  // Host carries the address exactly as given, port included.
  EXPECT_EQ(server.request_headers().at("Host"), server.address());
  // Before any server message, the connecting line is the only log entry.
  EXPECT_EQ(run.log(), std::vector<std::string>{connecting_line(server)});
}

TEST(SignalingClient, UnreachableServerGivesExactlyTwoLines) {
  // A bound socket that never listens: every connection to its port is refused.
  asio::io_context io;
  // The socket is opened and bound but never listens. It holds the port, and connections to that
  // port are refused.
  tcp::socket closed_port(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(closed_port.local_endpoint().port());

  SignalingRun run(address);
  // The signaling thread ends by itself after the failed connect, without running being cleared.
  run.wait_for_end();
  const std::vector<std::string> expected = {"connecting to ws://" + address + "/ws ...",
                                             "シグナリング切断: websocket connect"};
  EXPECT_EQ(run.log(), expected);
  EXPECT_FALSE(run.shared().joined.load());
}

TEST(SignalingClient, LeavingBeforeAnyFrameSendsJoinThenACloseFrameWithoutCode) {
  ScriptedServer server;
  SignalingRun run(server.address());
  ASSERT_TRUE(server.wait_received(1));
  // The run leaves before the server has answered, and the client sends a close frame without a
  // status code.
  run.leave();
  ASSERT_TRUE(server.wait_received(2));
  const std::vector<std::string> expected = {R"({"name":"N","room":"R","transport":"udp","type":"join"})", "<close>"};
  EXPECT_EQ(server.received(), expected);
  // Leaving adds no disconnect line, unlike a close from the server.
  EXPECT_EQ(run.log(), std::vector<std::string>{connecting_line(server)});
}

TEST(SignalingClient, ServerCloseEndsSignalingButKeepsThePeers) {
  ScriptedServer server;
  SignalingRun run(server.address());
  server.send_text(joined_with_bob);
  ASSERT_TRUE(run.wait_for_line(joined_line_with_bob));
  EXPECT_TRUE(run.shared().joined.load());

  server.close_connection();
  run.wait_for_end();
  EXPECT_EQ(run.log().back(), "シグナリング切断: connection closed");
  EXPECT_FALSE(run.shared().joined.load());
  // The peer table, own id and relay token from the joined message survive the disconnect; only
  // joined is cleared.
  EXPECT_EQ(run.peer_count(), 1u);
  EXPECT_EQ(run.shared().my_id.load(), 7u);
  EXPECT_EQ(run.shared().relay_token.load(), 5u);
}

TEST(SignalingClient, JoinedAddsPeersSetsTheRelayAndRegistersThreeTimes) {
  auto relay = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(relay);
  // The 2 s timeout bounds each receive below in case a registration never comes.
  ASSERT_FALSE(relay->set_receive_timeout(2000));
  ScriptedServer server;
  SignalingRun run(server.address(), "R", "N");
  const auto joined_sent = std::chrono::steady_clock::now();
  // 4294967303 is 2^32 + 7, so the id reduces modulo 2^32 to 7. Token "+99" gives 99. The peer
  // with id 0 is dropped, which leaves bob and the browser peer.
  server.send_text(R"({"type":"joined","id":4294967303,"token":"+99","udpPort":)" +
                   std::to_string(relay->local_port()) +
                   R"(,"peers":[{"id":5,"name":"bob"},{"id":9,"name":"ユナ","transport":"browser"},{"id":0}]})");
  ASSERT_TRUE(run.wait_for_line("joined room R as N (id=7, 2 peers)"));
  // Three registrations each followed by a 50 ms wait come before the line; timers never end early.
  EXPECT_GE(std::chrono::steady_clock::now() - joined_sent, std::chrono::milliseconds(150));
  const std::vector<std::string> expected = {connecting_line(server), "peer joined: bob#5 (アプリ)",
                                             "peer joined: ユナ#9 (ブラウザ)", "joined room R as N (id=7, 2 peers)"};
  EXPECT_EQ(run.log(), expected);
  EXPECT_EQ(run.shared().my_id.load(), 7u);
  EXPECT_EQ(run.shared().relay_token.load(), 99u);
  EXPECT_TRUE(run.shared().joined.load());
  // The relay address matches the server's host together with the udpPort from the joined message.
  EXPECT_EQ(run.shared().relay_addr.get(), SocketAddress::v4(127, 0, 0, 1, relay->local_port()));

  std::vector<std::uint8_t> buffer(max_datagram_bytes);
  for (int i = 0; i < 3; ++i) {
    SocketAddress source;
    const auto length = relay->receive_from(buffer, source);
    ASSERT_TRUE(length.has_value()) << "registration " << i;
    const auto packet = decode_packet(Bytes(buffer.data(), *length));
    ASSERT_TRUE(packet && std::holds_alternative<RelayRegister>(*packet));
    EXPECT_EQ(std::get<RelayRegister>(*packet).token, 99u);
    // Each registration leaves from the session's own socket, the one bound in SignalingRun.
    EXPECT_EQ(source.port, run.shared().socket.local_port());
  }
  // All three went out before the joined line, so a fourth would already be waiting.
  ASSERT_FALSE(relay->set_receive_timeout(50));
  SocketAddress source;
  EXPECT_FALSE(relay->receive_from(buffer, source).has_value());
}

TEST(SignalingClient, PeerJoinedForAKnownIdReplacesTheRecord) {
  ScriptedServer server;
  SignalingRun run(server.address());
  server.send_text(joined_with_bob);
  ASSERT_TRUE(run.wait_for_line(joined_line_with_bob));
  // The shared record is kept here so it can be compared after the replacement.
  const auto old_bob = find_peer(run.shared(), 5);
  ASSERT_TRUE(old_bob);

  server.send_text(R"({"type":"peer-joined","peer":{"id":5,"name":"bobby","transport":"webrtc"}})");
  ASSERT_TRUE(run.wait_for_line("peer joined: bobby#5 (ブラウザ)"));
  EXPECT_EQ(run.peer_count(), 1u);
  const auto new_bob = find_peer(run.shared(), 5);
  ASSERT_TRUE(new_bob);
  // A new record replaces the old one instead of updating it. The old one, kept alive by old_bob,
  // still holds its old name.
  EXPECT_NE(new_bob, old_bob);
  EXPECT_EQ(new_bob->name.get(), "bobby");
  // Transport "webrtc" gets the same label as "browser" did in the relay test.
  EXPECT_EQ(new_bob->transport, "webrtc");
  EXPECT_EQ(old_bob->name.get(), "bob");
}

TEST(SignalingClient, APeerWithTheOwnIdIsAddedLikeAnyOther) {
  ScriptedServer server;
  SignalingRun run(server.address());
  server.send_text(R"({"type":"joined","id":7,"udpPort":9,"peers":[{"id":7,"name":"me"}]})");
  ASSERT_TRUE(run.wait_for_line("joined room R as N (id=7, 1 peers)"));
  // The own id is not filtered out of the peer list.
  EXPECT_TRUE(find_peer(run.shared(), 7));
}

TEST(SignalingClient, PeerLeftRemovesAKnownPeerAndIgnoresAnUnknownOne) {
  ScriptedServer server;
  SignalingRun run(server.address());
  server.send_text(joined_with_bob);
  // The unknown id 42 and a peer-left without an id (parsed as id 0) both log nothing.
  server.send_text(R"({"type":"peer-left","id":42})");
  server.send_text(R"({"type":"peer-left"})");
  server.send_text(R"({"type":"peer-left","id":5})");
  ASSERT_TRUE(run.wait_for_line("peer left: bob#5"));
  const std::vector<std::string> expected = {connecting_line(server), "peer joined: bob#5 (アプリ)",
                                             joined_line_with_bob, "peer left: bob#5"};
  EXPECT_EQ(run.log(), expected);
  EXPECT_EQ(run.peer_count(), 0u);
}

TEST(SignalingClient, PeerEndpointSetsTheCandidateOfAKnownPeerOnly) {
  ScriptedServer server;
  SignalingRun run(server.address());
  // A joined with no peers and no token, so the table starts empty.
  server.send_text(R"({"type":"joined","id":7,"udpPort":9})");
  // Carol is not yet known when her endpoint arrives.
  server.send_text(R"({"type":"peer-endpoint","id":6,"addr":"127.0.0.1","port":4000})");
  server.send_text(R"({"type":"peer-joined","peer":{"id":6,"name":"carol"}})");
  ASSERT_TRUE(run.wait_for_line("peer joined: carol#6 (アプリ)"));
  const auto carol = find_peer(run.shared(), 6);
  ASSERT_TRUE(carol);
  EXPECT_FALSE(carol->candidate.get().has_value()) << "an endpoint that came too early is not remembered";

  // Unusable endpoints (an IPv6 address the IPv4 socket cannot reach, no address) change nothing;
  // the next peer-joined marks that they have been handled.
  server.send_text(R"({"type":"peer-endpoint","id":6,"addr":"::1","port":4000})");
  server.send_text(R"({"type":"peer-endpoint","id":6,"port":4000})");
  server.send_text(R"({"type":"peer-joined","peer":{"id":8,"name":"dave"}})");
  // Frames are handled in order on the single connection, so once dave's line appears both
  // endpoints before it have been processed.
  ASSERT_TRUE(run.wait_for_line("peer joined: dave#8 (アプリ)"));
  EXPECT_FALSE(carol->candidate.get().has_value());

  server.send_text(R"({"type":"peer-endpoint","id":6,"addr":"127.0.0.1","port":65537})");
  // Port 65537 wraps modulo 65536 to 1. The candidate is set on the signaling thread, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return carol->candidate.get() == SocketAddress::v4(127, 0, 0, 1, 1); }));
}

TEST(SignalingClient, FramesThatAreNoUsableMessageChangeNothing) {
  ScriptedServer server;
  SignalingRun run(server.address());
  // Cases: a non-object, a string, truncated JSON, a wrongly cased key, an unknown type, and a
  // valid joined sent as a binary frame. Only text frames that parse to a known message count.
  server.send_text("[1,2]");
  server.send_text(R"("joined")");
  server.send_text(R"({"type":"joined")");
  server.send_text(R"({"Type":"joined","id":3})");
  server.send_text(R"({"type":"hello"})");
  server.send_binary(R"({"type":"joined","id":3,"udpPort":9})");
  server.send_text(R"({"type":"peer-joined","peer":{"id":6,"name":"carol"}})");
  ASSERT_TRUE(run.wait_for_line("peer joined: carol#6 (アプリ)"));
  // Only the connecting line and carol's line are logged; my_id and joined show that no joined was
  // applied.
  EXPECT_EQ(run.log().size(), 2u);
  EXPECT_EQ(run.shared().my_id.load(), 0u);
  EXPECT_FALSE(run.shared().joined.load());
}

}  // namespace
}  // namespace ondara

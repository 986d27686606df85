// The real ondara-server on 127.0.0.1, driven over its WebSocket, its relay and its HTTP side.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/packet.h"
#include "server_process.h"

namespace ondara {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto wait_limit = 5000ms;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// Runs handlers until `done` is set or the limit passes. True when done.
bool run_until(asio::io_context& io, const bool& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(deadline) == 0) return done;
  }
  return true;
}

std::vector<std::uint8_t> encoded(const Packet& packet) {
  std::vector<std::uint8_t> bytes;
  encode_packet(packet, bytes);
  return bytes;
}

json join_message(const std::string& name, const std::string& room, const std::string& transport = "udp") {
  return {{"name", name}, {"room", room}, {"transport", transport}, {"type", "join"}};
}

// A signaling connection as the desktop client makes it. Every wait is bounded; a wait that
// runs out cancels the pending operation before returning.
class WsClient {
 public:
  explicit WsClient(asio::io_context& io) : io_(io), ws_(io) {}

  bool connect(std::uint16_t port) {
    bool done = false;
    beast::error_code result;
    beast::get_lowest_layer(ws_).async_connect({loopback, port}, [&](const beast::error_code& error) {
      result = error;
      done = true;
    });
    if (!wait(done) || result) return false;
    done = false;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", [&](const beast::error_code& error) {
      result = error;
      done = true;
    });
    return wait(done) && !result;
  }

  bool send(const std::string& text) {
    bool done = false;
    beast::error_code result;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](const beast::error_code& error, std::size_t) {
      result = error;
      done = true;
    });
    return wait(done) && !result;
  }

  bool send_binary(const std::vector<std::uint8_t>& bytes) {
    bool done = false;
    beast::error_code result;
    ws_.binary(true);
    ws_.async_write(asio::buffer(bytes), [&](const beast::error_code& error, std::size_t) {
      result = error;
      done = true;
    });
    return wait(done) && !result;
  }

  // The next text message, parsed; nothing when the connection ended, nothing came in time or
  // a binary message came.
  std::optional<json> receive() {
    const auto message = receive_message();
    if (!message || message->binary) return std::nullopt;
    return json::parse(message->data);
  }

  // The next binary message; nothing when the connection ended, nothing came in time or a text
  // message came.
  std::optional<std::vector<std::uint8_t>> receive_binary() {
    const auto message = receive_message();
    if (!message || !message->binary) return std::nullopt;
    return std::vector<std::uint8_t>(message->data.begin(), message->data.end());
  }

  // Reads until the connection ends; true when it ended (rather than the wait running out).
  // A stream whose write already failed because the server closed it completes every later
  // read with operation_aborted at once, which is an ended connection too.
  bool wait_until_closed() {
    while (receive()) {
    }
    return last_error_ && !timed_out_;
  }
  // The close frame's reason, after the server closed the connection.
  websocket::close_reason close_reason() const { return ws_.reason(); }

  struct Message {
    bool binary = false;
    std::string data;
  };

  std::optional<Message> receive_message() {
    bool done = false;
    beast::flat_buffer buffer;
    ws_.async_read(buffer, [&](const beast::error_code& error, std::size_t) {
      last_error_ = error;
      done = true;
    });
    if (!wait(done) || last_error_) return std::nullopt;
    return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](const beast::error_code&) { done = true; });
    wait(done);
  }

 private:
  bool wait(const bool& done) {
    if (run_until(io_, done, wait_limit)) return true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    run_until(io_, done, wait_limit);
    last_error_ = asio::error::operation_aborted;
    timed_out_ = true;
    return false;
  }

  asio::io_context& io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code last_error_;
  bool timed_out_ = false;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  udp::endpoint from;
};

// A client's UDP socket on 127.0.0.1.
class UdpClient {
 public:
  explicit UdpClient(asio::io_context& io) : io_(io), socket_(io, udp::endpoint(loopback, 0)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  void send(std::uint16_t to_port, const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), udp::endpoint(loopback, to_port));
  }

  std::optional<Datagram> receive() {
    std::vector<std::uint8_t> buffer(4096);
    udp::endpoint from;
    bool done = false;
    beast::error_code result;
    std::size_t length = 0;
    socket_.async_receive_from(asio::buffer(buffer), from, [&](const beast::error_code& error, std::size_t got) {
      result = error;
      length = got;
      done = true;
    });
    if (!run_until(io_, done, wait_limit)) {
      socket_.cancel();
      run_until(io_, done, wait_limit);
      return std::nullopt;
    }
    if (result) return std::nullopt;
    buffer.resize(length);
    return Datagram{std::move(buffer), from};
  }

 private:
  asio::io_context& io_;
  udp::socket socket_;
};

struct Member {
  std::unique_ptr<WsClient> ws;
  std::uint32_t id = 0;
  std::uint64_t token = 0;
  json joined;
};

class ServerTest : public testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--udp-port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_.emplace(ONDARA_SERVER_BINARY, arguments);
    ASSERT_TRUE(server_->read_start_lines(wait_limit));
  }

  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(io_);
    EXPECT_TRUE(client->connect(server_->signaling_port()));
    return client;
  }

  Member join(const std::string& name, const std::string& room, const std::string& transport = "udp") {
    Member member;
    member.ws = connect();
    EXPECT_TRUE(member.ws->send(join_message(name, room, transport).dump()));
    const auto joined = member.ws->receive();
    EXPECT_TRUE(joined);
    if (!joined) return member;
    EXPECT_EQ(joined->value("type", ""), "joined");
    member.joined = *joined;
    member.id = joined->value("id", 0u);
    member.token = std::stoull(joined->value("token", "0"));
    EXPECT_EQ(event_line(), "join room " + room + ": " + name + "#" + std::to_string(member.id));
    return member;
  }

  // The server's next line other than a statistics line.
  std::optional<std::string> event_line() {
    while (true) {
      auto line = server_->read_line(wait_limit);
      if (!line || line->rfind("stats ", 0) != 0) return line;
    }
  }

  // The next statistics line, parsed into its named counts; empty when none came in time.
  std::map<std::string, std::uint64_t> stats(std::chrono::milliseconds limit = wait_limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto line = server_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) break;
      if (line->rfind("stats ", 0) != 0) continue;
      std::map<std::string, std::uint64_t> counts;
      std::istringstream fields(line->substr(6));
      for (std::string field; fields >> field;) {
        const auto equals = field.find('=');
        if (equals != std::string::npos) counts[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
      }
      return counts;
    }
    return {};
  }

  // Registers `udp` for the member and returns the relay's PublicAddr answer.
  std::optional<PublicAddr> register_endpoint(UdpClient& udp, const Member& member, Datagram& answer) {
    udp.send(server_->udp_port(), encoded(RelayRegister{member.token}));
    auto received = udp.receive();
    if (!received) return std::nullopt;
    answer = std::move(*received);
    EXPECT_EQ(answer.from, udp::endpoint(loopback, server_->udp_port()));
    const auto packet = decode_packet(answer.bytes);
    if (!packet || !std::holds_alternative<PublicAddr>(*packet)) return std::nullopt;
    return std::get<PublicAddr>(*packet);
  }

  void expect_registered(UdpClient& udp, const Member& member) {
    Datagram answer;
    const auto public_addr = register_endpoint(udp, member, answer);
    ASSERT_TRUE(public_addr);
    EXPECT_EQ(public_addr->port, udp.port());
    EXPECT_EQ(std::vector<std::uint8_t>(public_addr->address.begin(), public_addr->address.end()),
              (std::vector<std::uint8_t>{127, 0, 0, 1}));
  }

  static json endpoint_message(std::uint32_t id, std::uint16_t port) {
    return {{"addr", "127.0.0.1"}, {"id", id}, {"port", port}, {"type", "peer-endpoint"}};
  }
  static json peer_joined(const Member& member, const std::string& name, const std::string& transport = "udp") {
    return {{"peer", {{"id", member.id}, {"name", name}, {"transport", transport}}}, {"type", "peer-joined"}};
  }

  asio::io_context io_;
  std::optional<test::ServerProcess> server_;
};

TEST_F(ServerTest, TwoMembersJoinRegisterRelayAndLeave) {
  start();
  Member a = join("a", "jam");
  EXPECT_NE(a.id, 0u);
  EXPECT_EQ(a.joined["udpPort"], server_->udp_port());
  EXPECT_EQ(a.joined["peers"], json::array());

  Member b = join("b", "jam");
  EXPECT_NE(b.id, a.id);
  EXPECT_NE(b.token, a.token);
  EXPECT_EQ(b.joined["peers"], (json{{{"id", a.id}, {"name", "a"}, {"transport", "udp"}}}));
  EXPECT_EQ(a.ws->receive(), peer_joined(b, "b"));

  UdpClient ua(io_);
  UdpClient ub(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);
  EXPECT_EQ(a.ws->receive(), endpoint_message(b.id, ub.port()));
  EXPECT_EQ(b.ws->receive(), endpoint_message(a.id, ua.port()));

  const auto ping = encoded(Ping{a.id, 123456789});
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, ping}));
  const auto relayed = ub.receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->bytes, ping);
  EXPECT_EQ(relayed->from, udp::endpoint(loopback, server_->udp_port()));

  b.ws->close();
  EXPECT_EQ(a.ws->receive(), (json{{"id", b.id}, {"type", "peer-left"}}));
  EXPECT_EQ(server_->read_line(wait_limit), "leave room jam: b#" + std::to_string(b.id));
}

TEST_F(ServerTest, RelayOnlyAnnouncesNoEndpointsButStillRelays) {
  start({"--relay-only"});
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  ASSERT_EQ(a.ws->receive(), peer_joined(b, "b"));
  UdpClient ua(io_);
  UdpClient ub(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);

  const auto pong = encoded(Pong{b.id, 1, 2});
  ub.send(server_->udp_port(), encoded(RelayForward{a.id, pong}));
  const auto relayed = ua.receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->bytes, pong);
  // Both registrations were answered, so an announcement would already be queued ahead of this.
  Member c = join("c", "jam");
  EXPECT_EQ(a.ws->receive(), peer_joined(c, "c"));
  EXPECT_EQ(b.ws->receive(), peer_joined(c, "c"));
}

TEST_F(ServerTest, AJoinIntoAFullRoomIsRefusedWithACloseFrame) {
  start({"--max-room-size", "2"});
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  auto late = connect();
  ASSERT_TRUE(late->send(join_message("late", "jam").dump()));
  EXPECT_TRUE(late->wait_until_closed());
  EXPECT_EQ(late->close_reason().reason, "room full");
  EXPECT_EQ(server_->read_line(wait_limit), "refused room jam: room full");
  // The room and the server go on: another room takes members, and the first two are intact.
  Member c = join("c", "other");
  EXPECT_TRUE(c.joined["peers"].empty());
  EXPECT_EQ(a.ws->receive(), peer_joined(b, "b"));
}

TEST_F(ServerTest, HostileInputIsDroppedAndTheServerKeepsServing) {
  start();
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  ASSERT_EQ(a.ws->receive(), peer_joined(b, "b"));
  Member c = join("c", "other");
  Member d = join("d", "other");
  UdpClient ua(io_), ub(io_), uc(io_), ud(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);
  expect_registered(uc, c);
  expect_registered(ud, d);
  ASSERT_EQ(a.ws->receive(), endpoint_message(b.id, ub.port()));
  ASSERT_EQ(c.ws->receive(), peer_joined(d, "d"));
  ASSERT_EQ(c.ws->receive(), endpoint_message(d.id, ud.port()));

  // Signaling junk from a member, none of which may produce an answer or a second membership.
  const std::vector<std::string> junk_frames{"{\"type\":\"join\"", "[1,2]", "\"join\"", "{\"type\":\"hello\"}", "{}",
                                             join_message("a-again", "other").dump(), std::string(60000, '[')};
  for (const std::string& junk : junk_frames) {
    ASSERT_TRUE(a.ws->send(junk));
  }
  // A 100 KiB frame ends only its sender's connection.
  Member big = join("big", "elsewhere");
  big.ws->send(std::string(100 * 1024, 'x'));
  EXPECT_TRUE(big.ws->wait_until_closed());
  EXPECT_EQ(server_->read_line(wait_limit), "leave room elsewhere: big#" + std::to_string(big.id));

  // Datagram junk from a member's own socket: random bytes, unknown tokens, spoofed senders, a
  // forward into another room. The first datagram back must be the answer to what follows it.
  std::mt19937 random(20240);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    if (!bytes.empty() && i % 2 == 0) bytes[0] = static_cast<std::uint8_t>(i % 4 == 0 ? 0x01 : 0x30);
    ua.send(server_->udp_port(), bytes);
  }
  ua.send(server_->udp_port(), encoded(RelayRegister{a.token ^ 1}));
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, encoded(Ping{b.id, 1})}));
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, encoded(Audio{c.id, 1, 120, 1, {}})}));
  ua.send(server_->udp_port(), encoded(RelayForward{c.id, encoded(Ping{a.id, 1})}));
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, std::vector<std::uint8_t>(3000, 0x10)}));
  const auto ping = encoded(Ping{a.id, 77});
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, ping}));
  const auto at_b = ub.receive();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->bytes, ping);
  const auto pong = encoded(Pong{d.id, 5, 6});
  ud.send(server_->udp_port(), encoded(RelayForward{c.id, pong}));
  const auto at_c = uc.receive();
  ASSERT_TRUE(at_c);
  EXPECT_EQ(at_c->bytes, pong);
  expect_registered(ua, a);

  // Still serving: newcomers are announced as the very next messages, so nothing before them
  // answered the junk and a's second join made no member in the other room.
  Member e = join("e", "jam");
  EXPECT_EQ(e.joined["peers"].size(), 2u);
  EXPECT_EQ(a.ws->receive(), peer_joined(e, "e"));
  Member f = join("f", "other");
  EXPECT_EQ(f.joined["peers"].size(), 2u);
  EXPECT_EQ(c.ws->receive(), peer_joined(f, "f"));
  EXPECT_TRUE(server_->running());
}

TEST_F(ServerTest, ABrowserMemberTalksToDesktopMembersOverItsWebSocketThroughTheRelay) {
  start();
  Member a = join("a", "jam");
  Member w = join("w", "jam", "ws");
  EXPECT_EQ(w.joined["peers"], (json{{{"id", a.id}, {"name", "a"}, {"transport", "udp"}}}));
  EXPECT_EQ(a.ws->receive(), peer_joined(w, "w", "ws"));
  Member stranger = join("s", "other");
  UdpClient ua(io_), us(io_);
  expect_registered(ua, a);
  expect_registered(us, stranger);

  // Browser to desktop: the inner packet leaves the relay's socket, as any relayed packet.
  const std::vector<std::uint8_t> pcm(480, 0x40);
  for (const Packet& inner : std::vector<Packet>{Audio{w.id, 0, 0, 5, pcm}, Ping{w.id, 4242}, Pong{w.id, 7, 8}}) {
    const auto bytes = encoded(inner);
    ASSERT_TRUE(w.ws->send_binary(encoded(RelayForward{a.id, bytes})));
    const auto relayed = ua.receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->bytes, bytes);
    EXPECT_EQ(relayed->from, udp::endpoint(loopback, server_->udp_port()));
  }

  // Desktop to browser: one binary message holding the bare inner packet.
  for (const Packet& inner : std::vector<Packet>{Audio{a.id, 65535, 120, 4, pcm}, Pong{a.id, 4242, 9}, Ping{a.id, 1}}) {
    const auto bytes = encoded(inner);
    ua.send(server_->udp_port(), encoded(RelayForward{w.id, bytes}));
    EXPECT_EQ(w.ws->receive_binary(), bytes);
  }

  // Spoofed senders and other rooms go nowhere: the first datagram to arrive is the valid one.
  ASSERT_TRUE(w.ws->send_binary(encoded(RelayForward{a.id, encoded(Ping{a.id, 1})})));
  ASSERT_TRUE(w.ws->send_binary(encoded(RelayForward{stranger.id, encoded(Ping{w.id, 1})})));
  ASSERT_TRUE(w.ws->send_binary(encoded(Ping{w.id, 1})));
  us.send(server_->udp_port(), encoded(RelayForward{w.id, encoded(Ping{stranger.id, 1})}));
  ua.send(server_->udp_port(), encoded(RelayForward{w.id, encoded(Ping{stranger.id, 1})}));
  const auto valid = encoded(Ping{w.id, 2});
  ASSERT_TRUE(w.ws->send_binary(encoded(RelayForward{a.id, valid})));
  const auto at_a = ua.receive();
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->bytes, valid);

  // A second desktop member is announced to a, but the browser hears only of arrivals.
  Member c = join("c", "jam");
  EXPECT_EQ(a.ws->receive(), peer_joined(c, "c"));
  UdpClient uc(io_);
  expect_registered(uc, c);
  EXPECT_EQ(a.ws->receive(), endpoint_message(c.id, uc.port()));
  Member d = join("d", "jam");
  EXPECT_EQ(w.ws->receive(), peer_joined(c, "c"));
  EXPECT_EQ(w.ws->receive(), peer_joined(d, "d"));
  EXPECT_EQ(a.ws->receive(), peer_joined(d, "d"));

  w.ws->close();
  EXPECT_EQ(a.ws->receive(), (json{{"id", w.id}, {"type", "peer-left"}}));
}

TEST_F(ServerTest, TheStatsLineCountsWhatTheServerHoldsAndForwards) {
  start({"--stats"});
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  Member w = join("w", "jam", "ws");
  Member c = join("c", "other");
  UdpClient ua(io_), ub(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);
  const auto ping = encoded(Ping{a.id, 1});
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, ping}));
  ASSERT_TRUE(ub.receive());
  ua.send(server_->udp_port(), encoded(RelayForward{w.id, ping}));
  ua.send(server_->udp_port(), encoded(RelayForward{c.id, ping}));  // another room: dropped
  ua.send(server_->udp_port(), {0x7f, 1, 2});                       // no packet at all: dropped
  ASSERT_TRUE(w.ws->send_binary(encoded(RelayForward{a.id, encoded(Ping{w.id, 2})})));
  ASSERT_TRUE(ua.receive());

  // The first line may predate some of the above; the next one sees it all.
  stats();
  const auto counts = stats();
  EXPECT_EQ(counts.at("rooms"), 2u);
  EXPECT_EQ(counts.at("members"), 4u);
  EXPECT_EQ(counts.at("bindings"), 2u);
  EXPECT_EQ(counts.at("connections"), 4u);
  EXPECT_EQ(counts.at("forwarded"), 1u);
  EXPECT_EQ(counts.at("to_browser"), 1u);
  EXPECT_EQ(counts.at("from_browser"), 1u);
  EXPECT_EQ(counts.at("dropped"), 2u);
  EXPECT_EQ(counts.at("expired"), 0u);
  EXPECT_GT(counts.at("rss_kib"), 0u);
}

// Joins and leaves one member at a time, each registering with the relay and sending through it.
TEST_F(ServerTest, AThousandJoinsAndLeavesLeaveNoMembersBindingsOrMemoryBehind) {
  // Relay-only, so that the resident hears only of arrivals and departures.
  start({"--stats", "--relay-only"});
  Member resident = join("resident", "jam");
  UdpClient resident_udp(io_);
  expect_registered(resident_udp, resident);
  std::uint64_t rss_after_warm_up = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string room = i % 2 == 0 ? "jam" : "room-" + std::to_string(i);
    Member visitor = join("v", room);
    UdpClient udp(io_);
    expect_registered(udp, visitor);
    if (i % 2 == 0) {
      ASSERT_EQ(resident.ws->receive(), peer_joined(visitor, "v"));
      udp.send(server_->udp_port(), encoded(RelayForward{resident.id, encoded(Ping{visitor.id, 1})}));
      ASSERT_TRUE(resident_udp.receive());
    }
    visitor.ws->close();
    if (i % 2 == 0) {
      ASSERT_EQ(resident.ws->receive(), (json{{"id", visitor.id}, {"type", "peer-left"}}));
    }
    ASSERT_EQ(event_line(), "leave room " + room + ": v#" + std::to_string(visitor.id)) << i;
    // Allocators keep what they took at first; what matters is that it does not grow after.
    if (i == 100) rss_after_warm_up = stats().at("rss_kib");
  }
  // A line printed after the last leave.
  stats();
  const auto counts = stats();
  EXPECT_EQ(counts.at("rooms"), 1u);
  EXPECT_EQ(counts.at("members"), 1u);
  EXPECT_EQ(counts.at("bindings"), 1u);
  EXPECT_EQ(counts.at("connections"), 1u);
  EXPECT_EQ(counts.at("forwarded"), 500u);
  EXPECT_LT(counts.at("rss_kib"), rss_after_warm_up + 1024) << "from " << rss_after_warm_up << " KiB";
}

// More datagrams than the relay takes from the system in one call, with a registration in
// the middle: everything arrives, in the order it was sent, and the answer to the registration
// does not overtake the forwards that came before it.
TEST_F(ServerTest, ABurstOfForwardsArrivesWholeAndInOrderAroundARegistration) {
  start({"--relay-only"});
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  UdpClient ua(io_), ub(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);

  constexpr int before = 100;
  constexpr int after = 50;
  for (int i = 0; i < before; ++i) ua.send(server_->udp_port(), encoded(RelayForward{b.id, encoded(Ping{a.id, 1000u + i})}));
  ub.send(server_->udp_port(), encoded(RelayRegister{b.token}));
  for (int i = before; i < before + after; ++i) {
    ua.send(server_->udp_port(), encoded(RelayForward{b.id, encoded(Ping{a.id, 1000u + i})}));
  }
  for (int i = 0; i <= before + after; ++i) {
    const auto datagram = ub.receive();
    ASSERT_TRUE(datagram) << i;
    const auto packet = decode_packet(datagram->bytes);
    ASSERT_TRUE(packet) << i;
    if (i == before) {
      EXPECT_TRUE(std::holds_alternative<PublicAddr>(*packet)) << i;
      continue;
    }
    const auto* ping = std::get_if<Ping>(&*packet);
    ASSERT_NE(ping, nullptr) << i;
    EXPECT_EQ(ping->sent_us, 1000u + static_cast<unsigned>(i < before ? i : i - 1)) << i;
  }
}

// b registers once and falls silent; a keeps registering every 300 ms, as clients do every 2 s.
TEST_F(ServerTest, ARelayBindingThatIsNotRenewedEndsAndIsNoLongerForwardedTo) {
  start({"--stats", "--binding-timeout", "1"});
  Member a = join("a", "jam");
  Member b = join("b", "jam");
  UdpClient ua(io_), ub(io_);
  expect_registered(ua, a);
  expect_registered(ub, b);

  // Between one and two periods of silence end b's binding; allow for a slow machine.
  bool expired = false;
  for (const auto deadline = Clock::now() + 10s; !expired && Clock::now() < deadline;) {
    expect_registered(ua, a);
    const auto counts = stats(300ms);
    expired = !counts.empty() && counts.at("expired") == 1 && counts.at("bindings") == 1;
  }
  ASSERT_TRUE(expired);

  // A forward to b now goes nowhere: the first datagram b gets is the answer to its own
  // registration that follows it, and the registration binds b afresh.
  const auto ping = encoded(Ping{a.id, 1});
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, ping}));
  expect_registered(ub, b);
  ua.send(server_->udp_port(), encoded(RelayForward{b.id, ping}));
  const auto relayed = ub.receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->bytes, ping);
}

// A member whose program stops (frozen machine, or the process stopped) keeps its TCP
// connection open but answers no ping: the idle time-out ends its membership. The others,
// which answer pings while they wait, stay.
TEST_F(ServerTest, AMemberThatAnswersNoPingsLeavesAfterTheIdleTimeout) {
  start({"--idle-timeout", "2"});
  Member a = join("a", "jam");
  Member frozen = join("frozen", "jam");
  ASSERT_EQ(a.ws->receive(), peer_joined(frozen, "frozen"));

  // Nothing reads `frozen` from now on, so its pings go unanswered.
  const auto started = Clock::now();
  EXPECT_EQ(a.ws->receive(), (json{{"id", frozen.id}, {"type", "peer-left"}}));
  EXPECT_GE(Clock::now() - started, 1500ms);
  EXPECT_EQ(event_line(), "leave room jam: frozen#" + std::to_string(frozen.id));
  // a joined first and has sent nothing since but its answers to the pings it got while it
  // waited: those alone kept it a member past the time at which it would have been dropped.
  Member b = join("b", "jam");
  EXPECT_EQ(a.ws->receive(), peer_joined(b, "b"));
}
// A raw HTTP GET; the status, or 0 when no answer came.
struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

HttpAnswer http_get(asio::io_context& io, std::uint16_t port, const std::string& target) {
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code result;
  stream.expires_after(wait_limit);
  stream.async_connect(tcp::endpoint(loopback, port), [&](const beast::error_code& error) {
    result = error;
    done = true;
  });
  if (!run_until(io, done, wait_limit) || result) return {};
  done = false;
  http::async_write(stream, request, [&](const beast::error_code& error, std::size_t) {
    result = error;
    done = true;
  });
  if (!run_until(io, done, wait_limit) || result) return {};
  done = false;
  http::async_read(stream, buffer, response, [&](const beast::error_code& error, std::size_t) {
    result = error;
    done = true;
  });
  if (!run_until(io, done, wait_limit) || result) return {};
  return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

TEST_F(ServerTest, FilesComeFromTheWebRootOnlyAndNotFoundWithoutOne) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ondara-server-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path base = pattern;
  std::filesystem::create_directories(base / "web");
  std::ofstream(base / "web" / "app.html") << "<p>hi</p>";
  std::ofstream(base / "secret.txt") << "secret";
  start({"--web-root", (base / "web").string()});

  struct Case {
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {"/app.html?room=jam", 200}, {"/../secret.txt", 404},   {"/%2e%2e/secret.txt", 404},
      {"/%2e%2e%2fsecret.txt", 404}, {"//etc/passwd", 404}, {"/missing.js", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = http_get(io_, server_->signaling_port(), c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(answer.body, "<p>hi</p>");
    }
  }
  EXPECT_EQ(http_get(io_, server_->signaling_port(), "/ws").status, 426u);

  server_.reset();
  start();
  EXPECT_EQ(http_get(io_, server_->signaling_port(), "/app.html").status, 404u);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace ondara

/*
 * Tests start_session, leaving and device switching against a FakeAudioHost, which records every
 * build, start and drop of a stream as an event so the order of operations and the release of
 * everything on failure can be checked. Each test points signaling at a SilentServer, which keeps
 * the signaling worker blocked waiting for a handshake answer until the listener closes.
 * leave_and_wait is the common ending: it drops the Session, closes the listener, then waits until
 * every worker has let go of SessionShared. worker_threads filters the process's thread names down
 * to the session's known workers.
 */
#include "core/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/fake_audio_host.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using test::eventually;
using test::FakeAudioHost;
using test::make_default_fake_host;
using test::thread_names;
using ::testing::ElementsAre;

// Only membership matters here; the order worker_threads returns follows thread_names, not this
// list.
const std::vector<std::string> all_workers = {"encode-send", "udp-recv", "punch", "stats", "signaling"};

// Filtering by name keeps gtest's and the fake host's own threads out of the comparison.
std::vector<std::string> worker_threads() {
  std::vector<std::string> workers;
  for (auto& name : thread_names()) {
    if (std::find(all_workers.begin(), all_workers.end(), name) != all_workers.end()) workers.push_back(name);
  }
  return workers;
}

// A TCP listener on 127.0.0.1 that never accepts: the signaling thread connects and then waits
// for the WebSocket handshake's answer, so it stays alive for as long as the listener exists.
class SilentServer {
 public:
  // Binds to port 0 on loopback and reads the chosen port back with getsockname; with a backlog of
  // 8 the client's connect completes in the kernel even though accept is never called.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(); }
  // Closing resets the waiting connections, which ends the signaling thread.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  SessionConfig config() const {
    SessionConfig config;
    config.server = "127.0.0.1:" + std::to_string(port_);
    return config;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Leaves and waits until every worker has dropped its reference to the shared state.
void leave_and_wait(std::optional<Session>& session, SilentServer& server) {
  // The weak_ptr is taken before the reset so expiry can be watched; the session goes first and
  // the listener second, since the signaling worker only ends once its connection is reset.
  std::weak_ptr<SessionShared> watch = session->shared;
  session.reset();
  server.close();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
}

// With statistics off, the stats worker is absent and the other four appear in this order.
TEST(StartSession, StartsFourWorkersInOrderWithoutStatistics) {
  SilentServer server;
  auto host = make_default_fake_host();
  auto started = start_session(host, server.config(), false);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_THAT(worker_threads(), ElementsAre("encode-send", "udp-recv", "punch", "signaling"));
  std::optional<Session> session(std::move(*started));
  leave_and_wait(session, server);
}

TEST(StartSession, StartsFiveWorkersWithStatistics) {
  SilentServer server;
  auto host = make_default_fake_host();
  auto started = start_session(host, server.config(), true);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_THAT(worker_threads(), ElementsAre("encode-send", "udp-recv", "punch", "stats", "signaling"));
  std::optional<Session> session(std::move(*started));
  leave_and_wait(session, server);
}

// Both streams are built before either is started, capture first each time, and the first two log
// lines describe them; both the capture and the monitor rings exist once the session has started.
TEST(StartSession, OpensCaptureThenPlaybackThenStartsThemInOrder) {
  SilentServer server;
  auto host = make_default_fake_host();
  auto started = start_session(host, server.config(), false);
  ASSERT_TRUE(started);
  EXPECT_THAT(host->events(), ElementsAre("build input Mic Fixed(128)", "build output Speakers Fixed(128)",
                                          "start input Mic", "start output Speakers"));
  started->shared->log.with([](const LogRing& log) {
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.lines()[0], "input : Mic (2 ch, 48000 Hz, buffer Fixed(128))");
    EXPECT_EQ(log.lines()[1], "output: Speakers (2 ch, 48000 Hz, buffer Fixed(128))");
  });
  EXPECT_TRUE(started->shared->capture_ring.with([](auto& ring) { return ring.has_value(); }));
  EXPECT_TRUE(started->shared->monitor_ring.with([](auto& ring) { return ring.has_value(); }));
  std::optional<Session> session(std::move(*started));
  leave_and_wait(session, server);
}

// The same 1000 cap that SessionShared applies to reverb_percent holds when a session starts.
TEST(StartSession, ReverbAbove100PercentStartsAtFullLevel) {
  SilentServer server;
  auto host = make_default_fake_host();
  auto config = server.config();
  config.reverb_percent = 250;
  auto started = start_session(host, config, false);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->shared->reverb_level.load(), 1000u);
  std::optional<Session> session(std::move(*started));
  leave_and_wait(session, server);
}

// script changes the host or config before start_session runs; events is the exact list of stream
// operations expected, in order.
struct FailureCase {
  const char* what;
  void (*script)(FakeAudioHost&, SessionConfig&);
  const char* error;
  std::vector<std::string> events;
};

// A capture build failure is tried first with Fixed(128) and again with Default; a playback
// failure drops what was already built, output before input, as the fourth case shows.
const FailureCase failure_cases[] = {
    {"capture device missing", [](FakeAudioHost&, SessionConfig& c) { c.input_device = "Nothing"; },
     "no input device matching nothing (try --list-devices)", {}},
    {"capture stream cannot be built",
     [](FakeAudioHost& h, SessionConfig&) { h.build_fails.insert("Mic"); },
     "build input stream: device unavailable", {"build input Mic Fixed(128)", "build input Mic Default"}},
    {"playback device missing drops the capture stream",
     [](FakeAudioHost&, SessionConfig& c) { c.output_device = "Nothing"; },
     "no output device matching nothing (try --list-devices)", {"build input Mic Fixed(128)", "drop input Mic"}},
    {"playback start fails: both dropped", [](FakeAudioHost& h, SessionConfig&) { h.start_fails.insert("Speakers"); },
     "start failed on Speakers",
     {"build input Mic Fixed(128)", "build output Speakers Fixed(128)", "start input Mic", "drop output Speakers",
      "drop input Mic"}},
};

// Statistics are on, so an empty worker list proves that not even the stats worker started; one
// listener serves every case.
TEST(StartSession, FailuresReturnTheErrorStartNoThreadAndReleaseEverything) {
  SilentServer server;
  for (const auto& c : failure_cases) {
    auto host = make_default_fake_host();
    auto config = server.config();
    c.script(*host, config);
    auto started = start_session(host, config, true);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().text(), c.error) << c.what;
    EXPECT_EQ(host->events(), c.events) << c.what;
    EXPECT_TRUE(worker_threads().empty()) << c.what;
    EXPECT_TRUE(host->live_streams(DeviceKind::input).empty()) << c.what;
    EXPECT_TRUE(host->live_streams(DeviceKind::output).empty()) << c.what;
  }
}

// The fallback logs nothing of its own: the capture line still names Fixed(128), and the very next
// line is the playback one.
TEST(StartSession, FixedBufferRejectedFallsBackSilentlyToDefault) {
  SilentServer server;
  auto host = make_default_fake_host();
  host->fixed_buffer_rejected.insert("Mic");
  auto started = start_session(host, server.config(), false);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(host->live_stream(DeviceKind::input, "Mic")->settings.buffer, BufferRequest::default_size());
  started->shared->log.with([](const LogRing& log) {
    EXPECT_EQ(log.lines()[0], "input : Mic (2 ch, 48000 Hz, buffer Fixed(128))");
    EXPECT_EQ(log.lines()[1].rfind("output:", 0), 0u);  // no second capture line
  });
  std::optional<Session> session(std::move(*started));
  leave_and_wait(session, server);
}

// After the session is dropped, the streams are gone but the still-waiting signaling worker keeps
// the state, and with it the socket, so binding the same port fails until the listener closes and
// the last holder lets go.
TEST(Leave, TheUdpPortStaysBoundUntilTheLastWorkerHasEnded) {
  SilentServer server;
  auto host = make_default_fake_host();
  auto started = start_session(host, server.config(), true);
  ASSERT_TRUE(started);
  const std::uint16_t port = started->shared->socket.local_port();
  std::weak_ptr<SessionShared> watch = started->shared;
  std::optional<Session> session(std::move(*started));

  session.reset();  // clears running and drops the streams
  EXPECT_TRUE(host->live_streams(DeviceKind::input).empty());
  EXPECT_TRUE(host->live_streams(DeviceKind::output).empty());
  // The signaling worker still waits for its handshake, so it still holds the state and the
  // state's socket keeps the port.
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(UdpSocket::bind("0.0.0.0", port));

  server.close();
  // The stats worker sleeps for up to 2 s before it sees the cleared flag; the socket closes as
  // the last holder destroys the state, just after the reference count has reached zero.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return UdpSocket::bind("0.0.0.0", port).ok(); }));
}

// "headphones" finds "Headphones" regardless of case, but that device's start fails, so its new
// stream is dropped and Speakers keeps running; the successful switch to "usb" drops Mic and
// starts the new stream.
TEST(Switch, AFailedSwitchKeepsTheOldStreamAndASuccessfulOneStopsIt) {
  SilentServer server;
  auto host = make_default_fake_host();
  host->add_device(DeviceKind::input, "USB Interface");
  host->add_device(DeviceKind::output, "Headphones");
  host->start_fails.insert("Headphones");
  auto started = start_session(host, server.config(), false);
  ASSERT_TRUE(started);
  std::optional<Session> session(std::move(*started));

  auto error = switch_input(*session, std::string("nowhere"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "no input device matching nowhere (try --list-devices)");
  EXPECT_NE(host->live_stream(DeviceKind::input, "Mic"), nullptr);

  error = switch_output(*session, std::string("headphones"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "start failed on Headphones");
  EXPECT_NE(host->live_stream(DeviceKind::output, "Speakers"), nullptr);
  EXPECT_EQ(host->live_stream(DeviceKind::output, "Headphones"), nullptr);

  EXPECT_FALSE(switch_input(*session, std::string("usb")).has_value());
  EXPECT_EQ(host->live_stream(DeviceKind::input, "Mic"), nullptr);
  ASSERT_NE(host->live_stream(DeviceKind::input, "USB Interface"), nullptr);
  EXPECT_TRUE(host->live_stream(DeviceKind::input, "USB Interface")->started);
  leave_and_wait(session, server);
}

// Samples captured now on `device`, as the monitor ring hands them on. (The capture ring is
// drained concurrently by the encode-send thread; the monitor ring only by the playback callback,
// which the fake host runs only when a test asks.)
std::vector<float> captured_through(FakeAudioHost& host, Session& session, const std::string& device,
                                    std::vector<float> samples) {
  // Pushes samples through the fake input stream's callback, then drains everything the monitor
  // ring holds at that moment.
  host.live_stream(DeviceKind::input, device)->capture(samples);
  return session.shared->monitor_ring.with([](std::optional<RingConsumer>& ring) {
    std::vector<float> out(ring->available());
    ring->pop(out.data(), out.size());
    return out;
  });
}

// The USB Interface has one channel, so a single captured sample comes back twice; after the
// switch to Broken fails, the rings still follow USB Interface.
TEST(Switch, TheCaptureRingsFollowTheNewDeviceAndComeBackWhenItCannotStart) {
  SilentServer server;
  auto host = make_default_fake_host();
  host->add_device(DeviceKind::input, "USB Interface", {ConfigRange{SampleFormat::f32, 48000, 48000, 1}});
  host->add_device(DeviceKind::input, "Broken");
  host->start_fails.insert("Broken");
  auto started = start_session(host, server.config(), false);
  ASSERT_TRUE(started);
  std::optional<Session> session(std::move(*started));

  ASSERT_FALSE(switch_input(*session, std::string("USB")));
  EXPECT_EQ(captured_through(*host, *session, "USB Interface", {0.25f}), (std::vector<float>{0.25f, 0.25f}));

  auto error = switch_input(*session, std::string("broken"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "start failed on Broken");
  EXPECT_EQ(captured_through(*host, *session, "USB Interface", {0.5f}), (std::vector<float>{0.5f, 0.5f}));
  leave_and_wait(session, server);
}

}  // namespace
}  // namespace ondara

// ondara-server and ondara-cli processes on 127.0.0.1: two clients meet in one room, punch
// through (or use the relay), ping each other, hear each other and see each other leave; and
// their sessions go on when the server dies, when a third participant is killed or frozen, or
// when an audio device reports an error (sessions in this process on the fake audio host).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <numbers>
#include <regex>
#include <span>
#include <string>
#include <thread>

#include "core/session.h"
#include "core/wav_file.h"
#include "support/child_process.h"
#include "support/fake_audio_host.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct Server {
  std::unique_ptr<ChildProcess> process;
  std::string address;  // host:port of the signaling endpoint
};

Server start_server(bool relay_only, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {ONDARA_SERVER_BINARY, "--listen", "127.0.0.1:0", "--udp-port", "0"};
  if (relay_only) argv.push_back("--relay-only");
  argv.insert(argv.end(), extra.begin(), extra.end());
  Server server{std::make_unique<ChildProcess>(argv), ""};
  const auto signaling = server.process->wait_for_line([](auto& l) { return starts_with(l, "signaling on "); }, 10s);
  EXPECT_TRUE(signaling.has_value());
  if (signaling) server.address = signaling->substr(std::string("signaling on ").size());
  EXPECT_TRUE(server.process->wait_for_line([](auto& l) { return starts_with(l, "relay on udp "); }, 10s));
  return server;
}

std::unique_ptr<ChildProcess> start_client(const Server& server, const std::string& name,
                                           std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {ONDARA_CLI_BINARY, "--server", server.address, "--room", "e2e", "--name", name,
                                   "--audio", "virtual", "--stats"};
  if (extra.empty()) extra = {"--duration", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(argv);
}

// The statistics entry for `peer` with a round-trip time above zero, on the given path.
std::function<bool(const std::string&)> measured_rtt(const std::string& peer, const std::string& path) {
  return [=](const std::string& line) {
    static const std::regex entry(R"(\[(\S+)#\d+ (p2p|relay) rtt=([0-9.]+)ms)");
    for (std::sregex_iterator it(line.begin(), line.end(), entry), end; it != end; ++it) {
      if ((*it)[1] == peer && (*it)[2] == path && std::stod((*it)[3]) > 0.0) return true;
    }
    return false;
  };
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TwoClients, MeetPunchThroughPingAndSeeEachOtherLeave) {
  const Server server = start_server(false);
  ASSERT_FALSE(server.address.empty());
  auto alice = start_client(server, "alice");
  auto bob = start_client(server, "bob");

  for (auto* client : {alice.get(), bob.get()}) {
    const std::string other = client == alice.get() ? "bob" : "alice";
    EXPECT_TRUE(client->wait_for_line([&](auto& l) { return contains(l, "peer joined: " + other + "#"); }, 15s));
    EXPECT_TRUE(client->wait_for_line([](auto& l) { return contains(l, "direct P2P path established (127.0.0.1:"); },
                                      15s));
    EXPECT_TRUE(client->wait_for_line(measured_rtt(other, "p2p"), 20s)) << other;
  }

  bob->signal(SIGTERM);
  EXPECT_EQ(bob->wait(10s), 0);
  EXPECT_TRUE(alice->wait_for_line([](auto& l) { return starts_with(l, "peer left: bob#"); }, 15s));
}

TEST(TwoClients, ReachEachOtherThroughTheRelayWhenNoEndpointIsAnnounced) {
  const Server server = start_server(true);
  ASSERT_FALSE(server.address.empty());
  auto alice = start_client(server, "alice");
  auto bob = start_client(server, "bob");

  EXPECT_TRUE(alice->wait_for_line(measured_rtt("bob", "relay"), 20s));
  EXPECT_TRUE(bob->wait_for_line(measured_rtt("alice", "relay"), 20s));
  for (auto* client : {alice.get(), bob.get()}) {
    for (const auto& line : client->lines()) EXPECT_FALSE(contains(line, "direct P2P path")) << line;
  }
}

// Amplitude of the `hz` component of the left channel and the signal's RMS. The amplitude is
// the mean of Goertzel measures over 50 ms blocks: a frame the jitter buffer skips or conceals
// shifts the tone's phase, and one coherent sum over seconds would let two such shifts cancel
// the tone it should find. A 50 ms block still tells 440 Hz from 250 Hz by a wide margin.
struct ToneMeasure {
  double amplitude = 0;
  double rms = 0;
};

double goertzel_amplitude(const std::vector<float>& stereo, std::size_t first_pair, std::size_t pairs, double hz) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = first_pair; i < first_pair + pairs; ++i) {
    const double s0 = stereo[2 * i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(pairs);
}

ToneMeasure measure_tone(const std::vector<float>& stereo, std::size_t first_pair, std::size_t pairs, double hz) {
  constexpr std::size_t block = 2400;
  const std::size_t blocks = pairs / block;
  double amplitude = 0, energy = 0;
  for (std::size_t b = 0; b < blocks; ++b) amplitude += goertzel_amplitude(stereo, first_pair + b * block, block, hz);
  for (std::size_t i = first_pair; i < first_pair + pairs; ++i) energy += stereo[2 * i] * stereo[2 * i];
  return {blocks == 0 ? 0.0 : amplitude / static_cast<double>(blocks), std::sqrt(energy / static_cast<double>(pairs))};
}

// Expects alice's 440 Hz tone at amplitude 0.5 in `seconds` of the stereo recording from
// `from_s` on. The bounds leave room for the odd concealed or skipped frame on a loaded machine,
// and still fail on noise, silence or another frequency.
void expect_tone(const std::vector<float>& stereo, double from_s, double seconds, const std::string& label) {
  const auto first = static_cast<std::size_t>(from_s * 48000);
  const auto pairs = static_cast<std::size_t>(seconds * 48000);
  ASSERT_LE(first + pairs, stereo.size() / 2) << label;
  const ToneMeasure tone = measure_tone(stereo, first, pairs, 440.0);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.25) << label;
  for (const double other : {250.0, 1000.0, 2000.0}) {
    EXPECT_LT(measure_tone(stereo, first, pairs, other).amplitude, tone.amplitude / 5) << label << " " << other;
  }
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.15) << label;
}

std::filesystem::path recording_path(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("ondara-e2e-" + std::to_string(getpid()) + "-" + name + ".wav");
}

// Waits for alice and bob to end their sessions cleanly, then reads bob's recording and removes it.
Result<WavData> finish_and_read(ChildProcess& alice, ChildProcess& bob, const std::filesystem::path& recording) {
  EXPECT_EQ(bob.wait(30s), 0);
  EXPECT_EQ(alice.wait(30s), 0);
  auto wav = read_wav(recording.string());
  std::filesystem::remove(recording);
  return wav;
}

struct AudioCase {
  const char* name;
  bool pcm16;
  bool relay_only;
};

class TwoClientsHear : public ::testing::TestWithParam<AudioCase> {};

// A plays a 440 Hz tone at amplitude 0.5; B plays silence and records what it hears.
TEST_P(TwoClientsHear, TheOthersToneArrivesInTheRecording) {
  const AudioCase c = GetParam();
  const Server server = start_server(c.relay_only);
  ASSERT_FALSE(server.address.empty());
  const auto recording = recording_path(c.name);
  std::vector<std::string> a_args = {"--tone", "440", "--duration", "6"};
  if (c.pcm16) a_args.push_back("--pcm16");
  auto alice = start_client(server, "alice", a_args);
  auto bob = start_client(server, "bob", {"--output-file", recording.string(), "--duration", "6"});

  const auto wav = finish_and_read(*alice, *bob, recording);
  ASSERT_TRUE(wav) << wav.error().text();
  ASSERT_GT(wav->frames(), 48000u * 5);

  // Seconds 3 to 5: well after joining, before leaving.
  expect_tone(wav->samples, 3.0, 2.0, c.name);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TwoClientsHear,
                         ::testing::Values(AudioCase{"opus_direct", false, false}, AudioCase{"pcm16_direct", true, false},
                                           AudioCase{"opus_relay", false, true}, AudioCase{"pcm16_relay", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::function<bool(const std::string&)> line_starting(const std::string& prefix) {
  return [prefix](const std::string& line) { return starts_with(line, prefix); };
}

// Alice plays the tone, bob records; both exchange it over the direct path they punched. Then
// the server is killed: both log the disconnect, and bob's recording goes on holding the tone.
TEST(Faults, WhenTheServerDiesBothClientsKeepHearingEachOtherDirectly) {
  Server server = start_server(false);
  ASSERT_FALSE(server.address.empty());
  const auto recording = recording_path("server-dies");
  auto alice = start_client(server, "alice", {"--tone", "440", "--duration", "10"});
  const auto bob_started = Clock::now();
  auto bob = start_client(server, "bob", {"--output-file", recording.string(), "--duration", "10"});
  for (auto* client : {alice.get(), bob.get()}) {
    ASSERT_TRUE(client->wait_for_line([](auto& l) { return contains(l, "direct P2P path established"); }, 15s));
  }

  server.process->signal(SIGKILL);
  server.process->wait(5s);
  const double killed_at_s = seconds_since(bob_started);
  for (auto* client : {alice.get(), bob.get()}) {
    EXPECT_TRUE(client->wait_for_line(line_starting("シグナリング切断: "), 10s));
    // The link statistics go on: pings still travel, straight to the peer.
    const std::string other = client == alice.get() ? "bob" : "alice";
    EXPECT_TRUE(client->wait_for_line(measured_rtt(other, "p2p"), 10s)) << other;
  }
  const auto wav = finish_and_read(*alice, *bob, recording);
  ASSERT_TRUE(wav) << wav.error().text();
  // From a second after the kill, for two seconds, before either client leaves.
  ASSERT_LT(killed_at_s, 6.5) << "the clients took too long to find each other";
  expect_tone(wav->samples, killed_at_s + 1.0, 2.0, "after the server died");
  for (auto* client : {alice.get(), bob.get()}) {
    for (const auto& line : client->lines()) EXPECT_FALSE(starts_with(line, "peer left: ")) << line;
  }
}

struct GoneCase {
  const char* name;
  int signal;
  std::vector<std::string> server_options;
  std::chrono::seconds notice_limit;  // how soon the others must hear "peer-left"
};

class ParticipantGone : public ::testing::TestWithParam<GoneCase> {};

// Three in a room: alice plays the tone, bob records, carol is killed (the system closes its
// connection) or stopped (its connection stays open but answers no ping). Alice and bob hear
// "peer left" for carol within the bound, never for each other, and bob keeps hearing alice.
TEST_P(ParticipantGone, TheOthersHearPeerLeftAndKeepPlaying) {
  const GoneCase c = GetParam();
  Server server = start_server(true, c.server_options);
  ASSERT_FALSE(server.address.empty());
  const auto recording = recording_path(c.name);
  auto alice = start_client(server, "alice", {"--tone", "440", "--duration", "12"});
  const auto bob_started = Clock::now();
  auto bob = start_client(server, "bob", {"--output-file", recording.string(), "--duration", "12"});
  auto carol = start_client(server, "carol", {"--duration", "60"});
  for (auto* client : {alice.get(), bob.get()}) {
    ASSERT_TRUE(client->wait_for_line([](auto& l) { return contains(l, "peer joined: carol#"); }, 15s));
  }
  ASSERT_TRUE(carol->wait_for_line(line_starting("joined room "), 15s));

  carol->signal(c.signal);
  const auto gone = Clock::now();
  const double gone_at_s = seconds_since(bob_started);
  for (auto* client : {alice.get(), bob.get()}) {
    EXPECT_TRUE(client->wait_for_line(line_starting("peer left: carol#"), c.notice_limit + 3s));
    EXPECT_LT(Clock::now() - gone, c.notice_limit + 3s);
  }
  const auto wav = finish_and_read(*alice, *bob, recording);
  ASSERT_TRUE(wav) << wav.error().text();
  ASSERT_LT(gone_at_s, 8.5) << "the clients took too long to meet";
  expect_tone(wav->samples, gone_at_s + 0.5, 2.0, c.name);
  for (auto* client : {alice.get(), bob.get()}) {
    for (const auto& line : client->lines()) {
      EXPECT_FALSE(starts_with(line, "peer left: alice#") || starts_with(line, "peer left: bob#")) << line;
      EXPECT_FALSE(starts_with(line, "シグナリング切断")) << line;
    }
  }
}

// A killed process's connection is closed by the system at once. A stopped one is noticed by
// the server's idle time-out, shortened here; alice and bob, which sit silent on their
// connections for the whole test, answer the pings and stay.
INSTANTIATE_TEST_SUITE_P(Faults, ParticipantGone,
                         ::testing::Values(GoneCase{"killed", SIGKILL, {}, 2s},
                                           GoneCase{"stopped", SIGSTOP, {"--idle-timeout", "2"}, 4s}),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t peer_count(const Session& session) {
  return session.shared->peers.with([](const PeerTable& table) { return table.size(); });
}

// Two engines in this process, each on its own fake audio host, meet through the real server.
// The test is their device layer: it feeds alice's capture with the tone and pulls bob's
// playback one frame at a time at the devices' pace, and both devices report an error after
// 2 s. Each error is one line on the standard error stream; nothing else changes: the same
// streams run on and bob keeps hearing alice.
TEST(Faults, AnAudioDeviceErrorIsReportedAndTheSessionGoesOn) {
  Server server = start_server(false);
  ASSERT_FALSE(server.address.empty());
  auto alice_host = test::make_default_fake_host();
  auto bob_host = test::make_default_fake_host();
  SessionConfig config;
  config.server = server.address;
  config.room = "device-error";
  config.name = "alice";
  auto alice = start_session(alice_host, config, false);
  ASSERT_TRUE(alice) << alice.error().text();
  config.name = "bob";
  auto bob = start_session(bob_host, config, false);
  ASSERT_TRUE(bob) << bob.error().text();
  ASSERT_TRUE(test::eventually([&] { return peer_count(*alice) == 1 && peer_count(*bob) == 1; }, 15s));
  test::FakeStream* microphone = alice_host->live_stream(DeviceKind::input, "Mic");
  test::FakeStream* speakers = bob_host->live_stream(DeviceKind::output, "Speakers");
  ASSERT_TRUE(microphone && speakers);

  constexpr int frames = 2400;  // 6 s
  constexpr int error_frame = 800;
  std::vector<float> captured(240);
  std::vector<float> played(240 * static_cast<std::size_t>(frames));
  testing::internal::CaptureStderr();
  auto due = Clock::now();
  for (int frame = 0; frame < frames; ++frame) {
    if (frame == error_frame) {
      microphone->report_error("device unplugged");
      speakers->report_error("device unplugged");
    }
    for (std::size_t i = 0; i < 120; ++i) {
      const double t = static_cast<double>(static_cast<std::size_t>(frame) * 120 + i) / 48000.0;
      captured[2 * i] = captured[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    microphone->capture(captured);
    speakers->play(std::span<float>(played).subspan(240 * static_cast<std::size_t>(frame), 240));
    due += 2500us;
    std::this_thread::sleep_until(due);
  }
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_NE(errors.find("audio input error: device unplugged\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("audio stream error: device unplugged\n"), std::string::npos) << errors;
  EXPECT_EQ(alice_host->live_streams(DeviceKind::input), std::vector<test::FakeStream*>{microphone});
  EXPECT_EQ(bob_host->live_streams(DeviceKind::output), std::vector<test::FakeStream*>{speakers});
  // From a second after the errors to the end.
  expect_tone(played, 3.0, 3.0, "after the device errors");
}

}  // namespace
}  // namespace ondara

// ondara-server and two ondara-cli processes on 127.0.0.1: they meet in one room, punch through
// (or use the relay), ping each other, and see each other leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <numbers>
#include <regex>
#include <string>

#include "core/wav_file.h"
#include "support/child_process.h"

namespace ondara {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct Server {
  std::unique_ptr<ChildProcess> process;
  std::string address;  // host:port of the signaling endpoint
};

Server start_server(bool relay_only) {
  std::vector<std::string> argv = {ONDARA_SERVER_BINARY, "--listen", "127.0.0.1:0", "--udp-port", "0"};
  if (relay_only) argv.push_back("--relay-only");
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

// Amplitude of the `hz` component of the left channel (Goertzel), and the signal's RMS.
struct ToneMeasure {
  double amplitude = 0;
  double rms = 0;
};

ToneMeasure measure_tone(const std::vector<float>& stereo, std::size_t first_pair, std::size_t pairs, double hz) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = first_pair; i < first_pair + pairs; ++i) {
    const double x = stereo[2 * i];
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return {2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(pairs),
          std::sqrt(energy / static_cast<double>(pairs))};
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
  const auto recording = std::filesystem::temp_directory_path() /
                         ("ondara-e2e-" + std::to_string(getpid()) + "-" + c.name + ".wav");
  std::vector<std::string> a_args = {"--tone", "440", "--duration", "6"};
  if (c.pcm16) a_args.push_back("--pcm16");
  auto alice = start_client(server, "alice", a_args);
  auto bob = start_client(server, "bob", {"--output-file", recording.string(), "--duration", "6"});

  EXPECT_EQ(bob->wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(alice->wait(std::chrono::seconds(30)), 0);
  const auto wav = read_wav(recording.string());
  std::filesystem::remove(recording);
  ASSERT_TRUE(wav) << wav.error().text();
  ASSERT_GT(wav->frames(), 48000u * 5);

  // Seconds 3 to 5: well after joining, before leaving. The bounds leave room for the odd
  // concealed or skipped frame on a loaded machine, and still fail on noise, silence or another
  // frequency.
  const ToneMeasure tone = measure_tone(wav->samples, 48000 * 3, 48000 * 2, 440.0);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.25) << c.name;
  for (const double other : {250.0, 1000.0, 2000.0}) {
    EXPECT_LT(measure_tone(wav->samples, 48000 * 3, 48000 * 2, other).amplitude, tone.amplitude / 5) << other;
  }
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.15) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, TwoClientsHear,
                         ::testing::Values(AudioCase{"opus_direct", false, false}, AudioCase{"pcm16_direct", true, false},
                                           AudioCase{"opus_relay", false, true}, AudioCase{"pcm16_relay", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondara

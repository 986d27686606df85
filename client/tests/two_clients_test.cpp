// ondara-server and two ondara-cli processes on 127.0.0.1: they meet in one room, punch through
// (or use the relay), ping each other, and see each other leave.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>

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

std::unique_ptr<ChildProcess> start_client(const Server& server, const std::string& name) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      ONDARA_CLI_BINARY, "--server", server.address, "--room", "e2e", "--name", name, "--audio", "virtual", "--stats",
      "--duration", "60"});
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

}  // namespace
}  // namespace ondara

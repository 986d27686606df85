// The client's handling of signaling text frames: the input is up to 16 frames separated by NUL
// bytes (which no JSON text contains), applied in order to a fixture session that already knows
// two peers. After each frame the session's state must agree with what the frame says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/peer.h"
#include "core/session_shared.h"
#include "core/signaling_handler.h"
#include "core/signaling_protocol.h"
#include "core/transport.h"
#include "fuzz/fuzz_input.h"

namespace ondara {
namespace {

using fuzz::check;

// Dotted IPv4 only, so that a fuzzed host name never reaches the system's resolver (and the
// network); "unresolvable" stands for a resolver error.
Result<std::optional<SocketAddress>> fixture_resolve(const std::string& host, std::uint16_t port) {
  if (host == "unresolvable") return make_error("fixture: name not found");
  unsigned octets[4] = {};
  int part = 0;
  std::size_t digits = 0;
  for (const char c : host) {
    if (c == '.' && digits > 0 && part < 3) {
      ++part;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      octets[part] = octets[part] * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    } else {
      return std::optional<SocketAddress>();
    }
  }
  if (part != 3 || digits == 0 || octets[0] > 255 || octets[1] > 255 || octets[2] > 255 || octets[3] > 255) {
    return std::optional<SocketAddress>();
  }
  return std::optional<SocketAddress>(SocketAddress::v4(static_cast<std::uint8_t>(octets[0]),
                                                        static_cast<std::uint8_t>(octets[1]),
                                                        static_cast<std::uint8_t>(octets[2]),
                                                        static_cast<std::uint8_t>(octets[3]), port));
}

// The session and its two known peers are made once: a peer's decoder is the costliest part of
// it. Before each input the session is emptied and the same two records are put back, with the
// one field a frame may change in a kept record (the candidate) cleared.
struct Fixture {
  std::shared_ptr<SessionShared> shared;
  std::vector<std::shared_ptr<PeerInfo>> known;
};
Fixture* fixture = nullptr;

void make_fixture() {
  SessionConfig config;
  config.server = "127.0.0.1";
  config.room = "jam";
  config.name = "me";
  fixture = new Fixture;
  // A closed socket: the relay registrations a "joined" triggers are attempted, but nothing
  // leaves the process.
  fixture->shared = std::make_shared<SessionShared>(std::move(config), UdpSocket{});
  struct Known {
    std::uint32_t id;
    const char* name;
    const char* transport;
  };
  for (const Known known : {Known{7, "ann", "udp"}, Known{9, "web", "browser"}}) {
    auto peer = make_peer(known.id, known.name, known.transport, fixture->shared->config.jitter_target_frames);
    check(peer.ok(), "fixture peer");
    fixture->known.push_back(*peer);
  }
}

SessionShared& reset_fixture() {
  SessionShared& shared = *fixture->shared;
  shared.my_id = 0;
  shared.relay_token = 0;
  shared.joined = false;
  shared.relay_addr.set(std::nullopt);
  shared.log.set(LogRing{});
  shared.peers.with([](PeerTable& table) {
    table.clear();
    for (const auto& peer : fixture->known) {
      peer->candidate.set(std::nullopt);
      table[peer->id] = peer;
    }
  });
  return shared;
}

void check_table(SessionShared& shared) {
  shared.peers.with([](const PeerTable& table) {
    for (const auto& [id, peer] : table) check(id != 0 && peer && peer->id == id, "peer table entry under its id");
  });
  shared.log.with([](const LogRing& log) {
    check(log.size() <= LogRing::capacity, "log within capacity");
    for (const std::string& line : log.lines()) {
      check(line.find_first_of("\r\n") == std::string::npos, "one log line holds no line break");
    }
  });
}

void check_effect(SessionShared& shared, const ServerMessage& message, bool failed, int registrations) {
  if (const auto* joined = std::get_if<Joined>(&message)) {
    check(shared.my_id.load() == joined->id && shared.relay_token.load() == joined->token, "joined id and token");
    check(shared.joined.load(), "joined flag");
    check(shared.relay_addr.get() == SocketAddress::v4(127, 0, 0, 1, joined->udp_port), "relay address");
    if (failed) return;
    check(registrations == 1, "one registration burst per joined");
    for (const PeerDescriptor& peer : joined->peers) check(find_peer(shared, peer.id) != nullptr, "listed peer added");
  } else if (const auto* peer_joined = std::get_if<PeerJoined>(&message)) {
    if (!peer_joined->peer || failed) return;
    const auto peer = find_peer(shared, peer_joined->peer->id);
    check(peer && peer->name.get() == peer_joined->peer->name && peer->transport == peer_joined->peer->transport,
          "joined peer recorded as described");
    check(!peer->candidate.get() && !peer->direct.get(), "a (re)joined peer starts without endpoints");
  } else if (const auto* left = std::get_if<PeerLeft>(&message)) {
    check(find_peer(shared, left->id) == nullptr, "left peer removed");
  }
}

}  // namespace
}  // namespace ondara

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ondara::fuzz::silence_standard_output();
  ondara::make_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondara;
  SessionShared& shared = reset_fixture();
  int registrations = 0;
  const SignalingEffects effects{"127.0.0.1", fixture_resolve, [&] {
                                   ++registrations;
                                   send_relay_register(shared);
                                 }};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t frames = 0; start <= input.size() && frames < fuzz::max_records; ++frames) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    const std::string_view frame = input.substr(start, end - start);
    start = end + 1;
    registrations = 0;
    const MaybeError error = handle_server_text(shared, effects, frame);
    check_table(shared);
    if (const auto message = parse_server_message(frame)) {
      check_effect(shared, *message, error.has_value(), registrations);
    } else {
      check(!error, "an ignored frame ends nothing");
    }
  }
  return 0;
}

// The server's handling of signaling WebSocket messages, as its connections act on them: each
// record of the input (see fuzz_input.h) is one event on one of five connections, three of them
// those of the fixture's alice, bob and web, two of them new. The selector byte picks the event
// (selector % 3: a text message, a binary message, the connection's end) and the connection
// (selector / 3 % 5).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_fixture.h"

namespace ondara {
namespace {

using fuzz::check;

struct Connection {
  PeerId id = 0;
  bool asked = false;  // joined or refused: later texts are ignored
  bool closed = false;
};

void on_text(Registry& registry, Connection& connection, std::string_view text) {
  if (connection.asked) return;
  const auto request = parse_join(text);
  if (!request) return;
  const JoinOutcome outcome = registry.join(*request);
  fuzz::check_log_line(outcome.log_line);
  connection.asked = true;
  if (outcome.refusal) {
    check(outcome.id == 0 && outcome.messages.empty(), "a refused join changes nothing");
    return;
  }
  connection.id = outcome.id;
  const Member* member = registry.find(outcome.id);
  check(member != nullptr && member->name == request->name && member->room == request->room, "the member joined");
  check(!outcome.messages.empty() && outcome.messages.front().to == outcome.id, "joined goes first, to the joiner");
  for (const Outgoing& outgoing : outcome.messages) {
    const std::string text_out = fuzz::check_outgoing(registry, outgoing);
    if (outgoing.to != outcome.id) continue;
    const auto joined = parse_server_message(text_out);
    check(std::holds_alternative<Joined>(*joined), "the joiner gets joined");
    const Joined& seen = std::get<Joined>(*joined);
    check(seen.id == outcome.id && seen.token == member->token && seen.peers.size() == outcome.messages.size() - 1,
          "the client reads its id, token and the members already there");
  }
}

void on_binary(const Registry& registry, const Connection& connection, Bytes message) {
  if (connection.id == 0) return;
  const auto forward = registry.route_from_browser(connection.id, message);
  if (!forward) return;
  const Member* sender = registry.find(connection.id);
  check(sender != nullptr && is_browser(*sender), "only browser members forward on their connection");
  const PeerId to = std::holds_alternative<Endpoint>(forward->to) ? 0 : std::get<BrowserConnection>(forward->to).id;
  if (to != 0) {
    const Member* receiver = registry.find(to);
    check(receiver && receiver->id != sender->id && receiver->room == sender->room, "forwards stay in the room");
  }
  fuzz::check_inner(forward->inner, sender->id);
}

void on_close(Registry& registry, Connection& connection) {
  connection.closed = true;
  if (connection.id == 0) return;
  const LeaveOutcome outcome = registry.leave(connection.id);
  fuzz::check_log_line(outcome.log_line);
  for (const Outgoing& outgoing : outcome.messages) (void)fuzz::check_outgoing(registry, outgoing);
  check(registry.find(connection.id) == nullptr, "a closed connection's member is gone");
}

}  // namespace
}  // namespace ondara

namespace {
// Made once; each input works on a copy of its registry.
const ondara::fuzz::ServerFixture* fixture = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace ondara;
  fixture = new fuzz::ServerFixture(fuzz::make_server_fixture(fuzz::loopback(10001), fuzz::loopback(10002)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondara;
  Registry registry = fixture->registry;
  std::array<Connection, 5> connections{Connection{fixture->alice, true}, Connection{fixture->bob, true},
                                        Connection{fixture->web, true}, Connection{}, Connection{}};
  fuzz::RecordReader reader(data, size);
  fuzz::Record record;
  while (reader.next(record)) {
    Connection& connection = connections[record.selector / 3 % connections.size()];
    if (connection.closed) continue;
    switch (record.selector % 3) {
      case 0:
        on_text(registry, connection,
                std::string_view(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size()));
        break;
      case 1:
        on_binary(registry, connection, record.bytes);
        break;
      default:
        on_close(registry, connection);
    }
  }
  return 0;
}

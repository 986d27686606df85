// The relay's handling of datagrams: each record of the input (see fuzz_input.h) is one datagram
// to the relay, its selector byte picking the source among alice's and bob's bound endpoints and
// an unbound stranger (selector % 3). The three are sockets of this process on 127.0.0.1, so
// everything the relay sends is read back and checked against its rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "fuzz/loopback_sink.h"
#include "fuzz_fixture.h"
#include "relay.h"

namespace ondara {
namespace {

using fuzz::check;
namespace asio = boost::asio;

// One remote endpoint: its socket and its endpoint as the relay sees it.
struct Sink {
  fuzz::LoopbackSink socket;
  Endpoint endpoint;

  static Sink open() {
    const auto socket = fuzz::LoopbackSink::open();
    return {socket, fuzz::loopback(socket.port)};
  }
  std::vector<std::vector<std::uint8_t>> drain() const { return socket.drain(); }
};

enum SourceKind { alice_at, bob_at, stranger_at, source_count };

// The relay, its socket and the fixture live for the whole run; the registry the relay consults
// is reset to the fixture's before every input.
struct World {
  asio::io_context io;
  Relay relay{io};
  std::array<Sink, source_count> sinks;
  std::optional<fuzz::ServerFixture> fixture;
  Registry registry{RegistryConfig{}, [] { return std::uint64_t{1}; }};
  const Sink* source = nullptr;  // of the datagram being handled
};
World* world = nullptr;

// The member bound at `endpoint`, or null.
const Member* bound_at(const Endpoint& endpoint) {
  for (const PeerId id : {world->fixture->alice, world->fixture->bob, world->fixture->web, world->fixture->carol}) {
    const Member* member = world->registry.find(id);
    if (member && member->endpoint == endpoint) return member;
  }
  return nullptr;
}

void deliver(const std::vector<Outgoing>& messages) {
  for (const Outgoing& outgoing : messages) {
    const std::string text = fuzz::check_outgoing(world->registry, outgoing);
    check(std::holds_alternative<PeerEndpoint>(*parse_server_message(text)), "a registration announces endpoints");
  }
}

void to_browser(PeerId member, Bytes inner) {
  const Member* receiver = world->registry.find(member);
  const Member* sender = bound_at(world->source->endpoint);
  check(receiver && is_browser(*receiver) && sender && sender->room == receiver->room, "browser forwards stay in the room");
  fuzz::check_inner(inner, sender->id);
}

// What arrived at `sink` came from the relay: the answer to a registration from that very
// endpoint, or an inner packet of the member bound at the source, for a member of its room.
void check_received(const Sink& sink, Bytes datagram) {
  const auto packet = decode_packet(datagram);
  check(packet.has_value(), "the relay sends packets");
  if (const auto* answer = std::get_if<PublicAddr>(&*packet)) {
    check(&sink == world->source, "PublicAddr answers the registering endpoint");
    check(answer->port == sink.endpoint.port && answer->address.size() == 4 &&
              std::equal(answer->address.begin(), answer->address.end(), sink.endpoint.octets.begin()),
          "PublicAddr reports the source's endpoint");
    return;
  }
  const Member* sender = bound_at(world->source->endpoint);
  const Member* receiver = bound_at(sink.endpoint);
  check(sender && receiver && sender->id != receiver->id && sender->room == receiver->room,
        "relayed packets go from a bound member to another bound member of its room");
  fuzz::check_inner(datagram, sender->id);
}

}  // namespace
}  // namespace ondara

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace ondara;
  fuzz::silence_standard_output();
  world = new World;
  for (Sink& sink : world->sinks) sink = Sink::open();
  check(!world->relay.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), "fixture relay socket");
  // Starting queues a receive that never runs (the io_context is never run): the datagrams come
  // through handle_datagram.
  world->fixture = fuzz::make_server_fixture(world->sinks[alice_at].endpoint, world->sinks[bob_at].endpoint);
  world->relay.start(world->registry, deliver, to_browser);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondara;
  world->registry = world->fixture->registry;
  fuzz::RecordReader reader(data, size);
  fuzz::Record record;
  while (reader.next(record)) {
    world->source = &world->sinks[record.selector % source_count];
    world->relay.handle_datagram(record.bytes, to_udp_endpoint(world->source->endpoint));
    for (const Sink& sink : world->sinks) {
      for (const auto& datagram : sink.drain()) check_received(sink, datagram);
    }
  }
  return 0;
}

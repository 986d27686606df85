#include "relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>

namespace ondara {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Endpoint to_endpoint(const udp::endpoint& endpoint) {
  Endpoint out;
  out.port = endpoint.port();
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
    out.octet_count = 4;
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
    out.octet_count = 16;
  }
  return out;
}

udp::endpoint to_udp_endpoint(const Endpoint& endpoint) {
  if (endpoint.octet_count == 4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(endpoint.octets.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), endpoint.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(endpoint.octets.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes), endpoint.port};
}

namespace {

// A few hundred members each sending 400 datagrams a second arrive in bursts whenever the io
// thread is briefly descheduled; the system's default buffer holds only a few hundred small
// datagrams. The system caps this at its own maximum, which is fine.
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// Datagrams taken from the system, and forwards handed to it, in one call each. Every member
// of a busy relay sends 400 datagrams a second, and on virtual machines the cost of a system
// call is much of the cost of a datagram.
constexpr unsigned batch_size = 64;
// Batches handled before the other handlers (signaling, timers) get their turn.
constexpr int batches_per_turn = 16;

}  // namespace

struct Relay::Batches {
  // One byte more than the longest accepted datagram, so that a longer one is seen as such.
  std::array<std::array<std::uint8_t, max_datagram_bytes + 1>, batch_size> received{};
  std::array<sockaddr_storage, batch_size> sources{};
  std::array<iovec, batch_size> received_vectors{};
  std::array<mmsghdr, batch_size> received_headers{};

  // Forwards waiting to go out: a copy of each inner packet (it must outlive the receive batch
  // it came in) and its destination.
  std::array<std::array<std::uint8_t, max_datagram_bytes>, batch_size> outgoing{};
  std::array<udp::endpoint, batch_size> destinations{};
  std::array<iovec, batch_size> outgoing_vectors{};
  std::array<mmsghdr, batch_size> outgoing_headers{};
  unsigned outgoing_count = 0;

  // recvmmsg overwrites the lengths, so the headers are set again before every call.
  void prepare_receive() {
    for (unsigned i = 0; i < batch_size; ++i) {
      received_vectors[i] = {received[i].data(), received[i].size()};
      received_headers[i] = {};
      received_headers[i].msg_hdr.msg_name = &sources[i];
      received_headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      received_headers[i].msg_hdr.msg_iov = &received_vectors[i];
      received_headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

Relay::Relay(asio::io_context& io) : socket_(io), batches_(std::make_unique<Batches>()), expiry_timer_(io) {}

Relay::~Relay() = default;

MaybeError Relay::bind(const udp::endpoint& where) {
  const std::string name = "relay on udp " + where.address().to_string() + " port " + std::to_string(where.port());
  boost::system::error_code error;
  socket_.open(where.protocol(), error);
  if (!error) socket_.bind(where, error);
  ipv6_ = where.protocol() == udp::v6();
  // Sends happen inline on the io thread: a full send buffer drops the datagram, as the
  // network would, instead of stalling every other member.
  if (!error) socket_.non_blocking(true, error);
  if (error) return Error{name, {error.message()}};
  // Not fatal: a smaller buffer only loses datagrams sooner under load.
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(socket_buffer_bytes), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(socket_buffer_bytes), ignored);
  return std::nullopt;
}

std::uint16_t Relay::port() const {
  boost::system::error_code error;
  return socket_.local_endpoint(error).port();
}

void Relay::start(Registry& registry, Deliver deliver, ToBrowser to_browser) {
  registry_ = &registry;
  deliver_ = std::move(deliver);
  to_browser_ = std::move(to_browser);
  receive_next();
}

void Relay::expire_bindings_every(std::chrono::milliseconds period) {
  expiry_period_ = period;
  schedule_expiry();
}

void Relay::schedule_expiry() {
  expiry_timer_.expires_after(expiry_period_);
  expiry_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    counters_.expired += registry_->expire_bindings();
    schedule_expiry();
  });
}

void Relay::send_to(Bytes datagram, const Endpoint& to) {
  // Sent at once, yet after what is already waiting, so that nothing overtakes a forward.
  flush_forwards();
  send(datagram, to_udp_endpoint(to));
}

void Relay::receive_next() {
  socket_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (!error) drain();
    receive_next();
  });
}

void Relay::drain() {
  Batches& batches = *batches_;
  udp::endpoint source;
  draining_ = true;
  for (int turn = 0; turn < batches_per_turn; ++turn) {
    batches.prepare_receive();
    const int count = recvmmsg(socket_.native_handle(), batches.received_headers.data(), batch_size, MSG_DONTWAIT,
                               nullptr);
    if (count <= 0) break;
    for (int i = 0; i < count; ++i) {
      const mmsghdr& header = batches.received_headers[i];
      if (header.msg_len > max_datagram_bytes || (header.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++counters_.dropped;
        continue;
      }
      std::memcpy(source.data(), &batches.sources[i], header.msg_hdr.msg_namelen);
      source.resize(header.msg_hdr.msg_namelen);
      handle_datagram(Bytes(batches.received[i].data(), header.msg_len), source);
    }
    flush_forwards();
    if (count < static_cast<int>(batch_size)) break;
  }
  draining_ = false;
}

void Relay::handle_datagram(Bytes datagram, const udp::endpoint& from) {
  const auto packet = decode_packet(datagram);
  if (!packet) {
    ++counters_.dropped;
    return;
  }
  const Endpoint source = to_endpoint(from);
  if (const auto* registration = std::get_if<RelayRegister>(&*packet)) {
    const auto bound = registry_->bind_endpoint(registration->token, source);
    if (!bound) {
      ++counters_.dropped;
      return;
    }
    const Endpoint& seen = bound->public_endpoint;
    encode_packet(PublicAddr{seen.port, Bytes(seen.octets.data(), seen.octet_count)}, send_buffer_);
    flush_forwards();
    send(send_buffer_, from);
    if (!bound->messages.empty()) deliver_(bound->messages);
  } else if (const auto* forward = std::get_if<RelayForward>(&*packet)) {
    const auto target = registry_->route_forward(source, forward->target_id, forward->inner);
    if (!target) {
      ++counters_.dropped;
    } else if (const auto* endpoint = std::get_if<Endpoint>(&*target)) {
      queue_forward(forward->inner, *endpoint);
    } else {
      to_browser_(std::get<BrowserConnection>(*target).id, forward->inner);
      ++counters_.to_browser;
    }
  } else {
    ++counters_.dropped;
  }
  if (!draining_) flush_forwards();
}

void Relay::queue_forward(Bytes inner, const Endpoint& to) {
  Batches& batches = *batches_;
  if (batches.outgoing_count == batch_size) flush_forwards();
  const unsigned i = batches.outgoing_count++;
  std::copy(inner.begin(), inner.end(), batches.outgoing[i].begin());
  batches.destinations[i] = on_socket_family(to_udp_endpoint(to));
  batches.outgoing_vectors[i] = {batches.outgoing[i].data(), inner.size()};
  batches.outgoing_headers[i] = {};
  batches.outgoing_headers[i].msg_hdr.msg_name = batches.destinations[i].data();
  batches.outgoing_headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batches.destinations[i].size());
  batches.outgoing_headers[i].msg_hdr.msg_iov = &batches.outgoing_vectors[i];
  batches.outgoing_headers[i].msg_hdr.msg_iovlen = 1;
}

void Relay::flush_forwards() {
  Batches& batches = *batches_;
  unsigned sent = 0;
  while (sent < batches.outgoing_count) {
    const int count = sendmmsg(socket_.native_handle(), batches.outgoing_headers.data() + sent,
                               batches.outgoing_count - sent, MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<unsigned>(count);
      counters_.forwarded += static_cast<unsigned>(count);
      continue;
    }
    // The datagram at `sent` was refused (a full buffer, an unreachable destination): it is
    // dropped, as the network would drop it, and the rest still go.
    ++counters_.send_failed;
    ++sent;
  }
  batches.outgoing_count = 0;
}

udp::endpoint Relay::on_socket_family(udp::endpoint to) const {
  // A dual-stack socket reaches IPv4 members only through their mapped addresses.
  if (ipv6_ && to.address().is_v4()) {
    to.address(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()));
  }
  return to;
}

void Relay::send(Bytes datagram, udp::endpoint to) {
  boost::system::error_code error;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), on_socket_family(to), 0, error);
  if (error) ++counters_.send_failed;
}

}  // namespace ondara

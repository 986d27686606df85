#include "relay.h"

#include <algorithm>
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

Relay::Relay(asio::io_context& io) : socket_(io) {}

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

void Relay::send_to(Bytes datagram, const Endpoint& to) { send(datagram, to_udp_endpoint(to)); }

void Relay::receive_next() {
  socket_.async_receive_from(asio::buffer(receive_buffer_), source_,
                             [this](const boost::system::error_code& error, std::size_t length) {
                               if (error == asio::error::operation_aborted) return;
                               if (!error && length <= max_datagram_bytes) {
                                 handle_datagram(Bytes(receive_buffer_.data(), length));
                               }
                               receive_next();
                             });
}

void Relay::handle_datagram(Bytes datagram) {
  const auto packet = decode_packet(datagram);
  if (!packet) return;
  const Endpoint source = to_endpoint(source_);
  if (const auto* registration = std::get_if<RelayRegister>(&*packet)) {
    const auto bound = registry_->bind_endpoint(registration->token, source);
    if (!bound) return;
    const Endpoint& seen = bound->public_endpoint;
    encode_packet(PublicAddr{seen.port, Bytes(seen.octets.data(), seen.octet_count)}, send_buffer_);
    send(send_buffer_, source_);
    if (!bound->messages.empty()) deliver_(bound->messages);
  } else if (const auto* forward = std::get_if<RelayForward>(&*packet)) {
    const auto target = registry_->route_forward(source, forward->target_id, forward->inner);
    if (!target) return;
    if (const auto* endpoint = std::get_if<Endpoint>(&*target)) {
      send_to(forward->inner, *endpoint);
    } else {
      to_browser_(std::get<BrowserConnection>(*target).id, forward->inner);
    }
  }
}

void Relay::send(Bytes datagram, udp::endpoint to) {
  // A dual-stack socket reaches IPv4 members only through their mapped addresses.
  if (ipv6_ && to.address().is_v4()) {
    to.address(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()));
  }
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

}  // namespace ondara

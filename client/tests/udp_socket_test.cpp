/*
 * Exercises UdpSocket, SocketAddress and resolve over the loopback interface. Sockets bound to
 * port 0 get a port chosen by the system, exchange datagrams, and the tests check the payload, the
 * sender address, receive timeouts, oversized datagrams, port conflicts, address text and name
 * lookup. set_receive_timeout reports success with a false result, send_to with a true one, and
 * receive_from returns an empty optional when nothing usable arrives.
 */
#include "core/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ondara {
namespace {

const SocketAddress loopback(std::uint16_t port) { return SocketAddress::v4(127, 0, 0, 1, port); }

TEST(UdpSocket, SendsAndReceivesOnLoopback) {
  auto a = UdpSocket::bind("127.0.0.1", 0);
  auto b = UdpSocket::bind("0.0.0.0", 0);
  ASSERT_TRUE(a && b);
  // The timeout makes a lost datagram fail the test instead of blocking forever.
  ASSERT_FALSE(b->set_receive_timeout(2000));
  ASSERT_NE(a->local_port(), 0);

  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(a->send_to(hello, loopback(b->local_port())));
  std::vector<std::uint8_t> buffer(2048);
  SocketAddress source;
  const auto length = b->receive_from(buffer, source);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *length), hello);
  EXPECT_EQ(source, loopback(a->local_port()));
}

TEST(UdpSocket, ReceiveTimeOutReallyReturns) {
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(socket);
  ASSERT_FALSE(socket->set_receive_timeout(200));
  std::vector<std::uint8_t> buffer(2048);
  SocketAddress source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(socket->receive_from(buffer, source).has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bounds leave slack on both sides of the 200 ms timeout: at least 150 ms shows it waited,
  // under 3 s shows it really returned.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(UdpSocket, OversizedDatagramIsDroppedWhole) {
  auto a = UdpSocket::bind("127.0.0.1", 0);
  auto b = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(b->set_receive_timeout(2000));
  // 2049 bytes is one more than the 2048-byte buffer, so the first receive is expected to yield
  // nothing and the next to deliver the whole second datagram, not a tail of the first.
  ASSERT_TRUE(a->send_to(std::vector<std::uint8_t>(2049, 7), loopback(b->local_port())));
  ASSERT_TRUE(a->send_to(std::vector<std::uint8_t>(2048, 8), loopback(b->local_port())));

  std::vector<std::uint8_t> buffer(2048);
  SocketAddress source;
  EXPECT_FALSE(b->receive_from(buffer, source).has_value());
  const auto length = b->receive_from(buffer, source);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 2048u);
  EXPECT_EQ(buffer[0], 8);
}

TEST(UdpSocket, BindingATakenPortFailsWithTheSystemText) {
  auto first = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = UdpSocket::bind("127.0.0.1", first->local_port());
  // The port is already held by first, so the bind must fail and carry a non-empty system message.
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message.empty());
}

TEST(SocketAddress, TextForms) {
  EXPECT_EQ(SocketAddress::v4(198, 51, 100, 4, 40000).to_string(), "198.51.100.4:40000");
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto address = SocketAddress::from_octets(v6, 5000);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->ip_text(), "2001:db8::1");
  EXPECT_EQ(address->to_string(), "[2001:db8::1]:5000");
  const std::uint8_t five[5] = {};
  // A 5-byte span fits neither address family, so no address is built.
  EXPECT_FALSE(SocketAddress::from_octets(five, 1).has_value());
}

TEST(Resolve, LiteralsResolveWithThePortAndGarbageFails) {
  const auto found = resolve("127.0.0.1", 7001);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), loopback(7001));
  // The name contains a space and uses a reserved top-level name, so lookup cannot succeed.
  EXPECT_FALSE(resolve("no such host.invalid", 1));
}

}  // namespace
}  // namespace ondara

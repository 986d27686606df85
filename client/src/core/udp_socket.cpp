/*
 * Wraps POSIX and Winsock behind SocketAddress and UdpSocket. to_sockaddr and from_sockaddr
 * convert the plain address record to and from system sockaddr structures for sends, receives,
 * resolution and the local-port query. last_system_error turns the platform's error code into each
 * returned error's text. UdpSocket owns one handle and closes it when destroyed or moved over.
 * resolve and bind call ensure_socket_layer first, so Winsock is started before their socket
 * calls.
 */
#include "core/udp_socket.h"

#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace ondara {

namespace {

#ifdef _WIN32
std::string last_system_error() {
  char buffer[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WSAGetLastError(), 0,
                 buffer, sizeof buffer, nullptr);
  std::string text = buffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
#else
std::string last_system_error() { return std::strerror(errno); }
#endif

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  // Zeroing leaves every field neither branch sets, such as the IPv6 flow info and scope id, at 0.
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    std::memcpy(&v6->sin6_addr, address.ip, 16);
    return sizeof(sockaddr_in6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(address.port);
  std::memcpy(&v4->sin_addr, address.ip, 4);
  return sizeof(sockaddr_in);
}

// Families other than IPv4 and IPv6 give nothing; resolve skips such entries and receive_from
// reports no datagram.
std::optional<SocketAddress> from_sockaddr(const sockaddr* raw) {
  SocketAddress address;
  if (raw->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    std::memcpy(address.ip, &v4->sin_addr, 4);
    address.port = ntohs(v4->sin_port);
    return address;
  }
  if (raw->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
    address.ipv6 = true;
    std::memcpy(address.ip, &v6->sin6_addr, 16);
    address.port = ntohs(v6->sin6_port);
    return address;
  }
  return std::nullopt;
}

}  // namespace

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
  SocketAddress address;
  // ipv6 stays false and bytes 4 to 15 stay zero, so the defaulted == matches an IPv4 address read
  // by from_sockaddr with the same octets and port.
  address.ip[0] = a;
  address.ip[1] = b;
  address.ip[2] = c;
  address.ip[3] = d;
  address.port = port;
  return address;
}

std::optional<SocketAddress> SocketAddress::from_octets(std::span<const std::uint8_t> octets, std::uint16_t port) {
  if (octets.size() != 4 && octets.size() != 16) return std::nullopt;
  SocketAddress address;
  address.ipv6 = octets.size() == 16;
  // Copies exactly 4 or 16 bytes; for IPv4 the remaining 12 stay zero.
  std::memcpy(address.ip, octets.data(), octets.size());
  address.port = port;
  return address;
}

std::string SocketAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, ip, text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  const std::string port_text = std::to_string(port);
  // IPv6 is bracketed so the port's colon is not read as part of the address.
  return ipv6 ? "[" + ip_text() + "]:" + port_text : ip_text() + ":" + port_text;
}

void ensure_socket_layer() {
#ifdef _WIN32
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single WSAStartup.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  ensure_socket_layer();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // No service is passed, so each result carries port 0 and the requested port is written into
  // every address afterwards; AF_UNSPEC asks for both IPv4 and IPv6 results.
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
#ifdef _WIN32
    return make_error(last_system_error());
#else
    // EAI_SYSTEM means the cause is in errno, so strerror gives the text; other codes get theirs
    // from gai_strerror.
    return make_error(status == EAI_SYSTEM ? last_system_error() : gai_strerror(status));
#endif
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = from_sockaddr(entry->ai_addr)) {
      address->port = port;
      addresses.push_back(*address);
    }
  }
  // The list is freed only after every usable address has been copied out.
  freeaddrinfo(found);
  return addresses;
}

UdpSocket::~UdpSocket() { close(); }

// The source is left holding invalid_handle, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid_handle; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The own handle is closed before taking over the other; the self-test keeps a self-move from
    // closing the handle it would then keep.
    close();
    handle_ = other.handle_;
    other.handle_ = invalid_handle;
  }
  return *this;
}

void UdpSocket::close() {
  if (handle_ == invalid_handle) return;
#ifdef _WIN32
  closesocket(handle_);
#else
  ::close(handle_);
#endif
  handle_ = invalid_handle;
}

Result<UdpSocket> UdpSocket::bind(const std::string& ip, std::uint16_t port) {
  ensure_socket_layer();
  SocketAddress local;
  // Only IPv4 literals are accepted; names are not resolved here.
  if (inet_pton(AF_INET, ip.c_str(), local.ip) != 1) return make_error("invalid IPv4 address " + ip);
  local.port = port;
  const auto handle = static_cast<Handle>(::socket(AF_INET, SOCK_DGRAM, 0));
  if (handle == invalid_handle) return make_error(last_system_error());
  // Wrapped before bind so that the early return on a bind failure closes the handle through the
  // destructor.
  UdpSocket socket(handle);
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(local, storage);
  if (::bind(socket.handle_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return make_error(last_system_error());
  }
  return socket;
}

MaybeError UdpSocket::set_receive_timeout(int timeout_ms) {
#ifdef _WIN32
  DWORD value = static_cast<DWORD>(timeout_ms);
#else
  // Example: 200 ms gives {0 s, 200,000 µs}; Windows takes the milliseconds directly as a DWORD.
  timeval value{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
#endif
  if (setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return make_error(last_system_error());
  }
  return std::nullopt;
}

bool UdpSocket::wait_readable(std::uint64_t timeout_us) const {
#ifdef _WIN32
  WSAPOLLFD entry{handle_, POLLRDNORM, 0};
  // WSAPoll counts in whole milliseconds; round up so a due time is never missed early.
  return WSAPoll(&entry, 1, static_cast<int>((timeout_us + 999) / 1000)) != 0;
#else
  pollfd entry{handle_, POLLIN, 0};
  // Example: 3,500 µs gives {0 s, 3,500,000 ns}. ppoll's -1 on error is also non-zero, so an error
  // counts as ready.
  const timespec limit{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
  return ppoll(&entry, 1, &limit, nullptr) != 0;
#endif
}

std::optional<std::size_t> UdpSocket::receive_from(std::span<std::uint8_t> buffer, SocketAddress& source) const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
#ifdef _WIN32
  const int received = recvfrom(handle_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                reinterpret_cast<sockaddr*>(&storage), &length);
  if (received < 0) return std::nullopt;  // WSAEMSGSIZE for an oversized datagram lands here too
#else
  // MSG_TRUNC makes the kernel report the datagram's real length, so an oversized one is
  // recognised and dropped instead of being handled as a cut-off packet.
  const ssize_t received = recvfrom(handle_, buffer.data(), buffer.size(), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&storage), &length);
  if (received < 0) return std::nullopt;
#endif
  // A length above the buffer size means the datagram did not fit, so it is dropped and source is
  // left unchanged.
  if (static_cast<std::size_t>(received) > buffer.size()) return std::nullopt;
  auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  if (!address) return std::nullopt;
  source = *address;
  return static_cast<std::size_t>(received);
}

bool UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) const {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(target, storage);
#ifdef _WIN32
  const int sent = sendto(handle_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                          reinterpret_cast<const sockaddr*>(&storage), length);
#else
  const ssize_t sent = sendto(handle_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&storage), length);
#endif
  // A partial send counts as a failure.
  return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Any failure, including an unknown address family, reports port 0.
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  const auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  return address ? address->port : 0;
}

}  // namespace ondara

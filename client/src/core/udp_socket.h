// The portable socket layer: socket addresses, name resolution and one blocking UDP socket.
// POSIX here, Winsock behind _WIN32. Nothing above this file includes a system socket header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace ondara {

// An IPv4 or IPv6 address with a port. Plain bytes so that it copies cheaply under a lock.
struct SocketAddress {
  bool ipv6 = false;
  std::uint8_t ip[16] = {};  // network order; the first 4 bytes for IPv4
  std::uint16_t port = 0;

  static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  // From address octets as they travel on the wire: 4 bytes give IPv4, 16 give IPv6.
  // Any other length gives nothing.
  static std::optional<SocketAddress> from_octets(std::span<const std::uint8_t> octets, std::uint16_t port);

  // The address alone: dotted IPv4, or IPv6 in its usual compressed form without brackets.
  std::string ip_text() const;
  // "1.2.3.4:5" for IPv4, "[2001:db8::1]:5" for IPv6.
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Prepares the platform's socket layer once per process (Winsock start-up); a no-op elsewhere.
// Any thread.
void ensure_socket_layer();

// Resolves a host name or address literal together with a port. The error carries the
// resolver's text. An empty list is a success with no addresses. May block; not for audio threads.
Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

// One UDP socket. Move-only; closed on destruction. Sends and receives may run on different
// threads at once; each call is one system call.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds a new IPv4 socket to `ip` ("0.0.0.0" for every interface) and `port` (0: the system
  // picks). The error's message is the system's text.
  static Result<UdpSocket> bind(const std::string& ip, std::uint16_t port);

  // Bounds every later receive to `timeout_ms`. The error's message is the system's text.
  MaybeError set_receive_timeout(int timeout_ms);

  // Receives one datagram into `buffer` and fills `source`. Returns its length, or nothing on a
  // time-out, an error, or a datagram longer than the buffer (which is then discarded whole).
  std::optional<std::size_t> receive_from(std::span<std::uint8_t> buffer, SocketAddress& source) const;

  // Waits at most `timeout_us` microseconds for a datagram to be ready to receive; true when one
  // is (or the socket reports an error, so that the receive shows it). Finer than the receive
  // time-out, which the kernel counts in scheduler ticks.
  bool wait_readable(std::uint64_t timeout_us) const;

  // Sends one datagram. Returns false on failure; callers on the audio path ignore it.
  bool send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) const;

  // The port the socket is bound to, 0 if unknown.
  std::uint16_t local_port() const;

  bool is_open() const { return handle_ != invalid_handle; }

 private:
#ifdef _WIN32
  using Handle = std::uintptr_t;
  static constexpr Handle invalid_handle = ~Handle{0};
#else
  using Handle = int;
  static constexpr Handle invalid_handle = -1;
#endif
  explicit UdpSocket(Handle handle) : handle_(handle) {}
  void close();

  Handle handle_ = invalid_handle;
};

}  // namespace ondara

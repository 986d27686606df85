// A UDP socket on 127.0.0.1 that stands for one remote endpoint in a fuzz fixture and collects
// what the code under test sends it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace ondara::fuzz {

struct LoopbackSink {
  int fd = -1;
  std::uint16_t port = 0;

  // Bound to a port the system chooses; lives as long as the fuzzer.
  static LoopbackSink open() {
    LoopbackSink sink;
    sink.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    check(sink.fd >= 0 && ::bind(sink.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
              ::getsockname(sink.fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0,
          "fixture sink socket");
    sink.port = ntohs(bound.sin_port);
    return sink;
  }

  // Everything that arrived since the last call; loopback delivers within the send call.
  std::vector<std::vector<std::uint8_t>> drain() const {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (length < 0) return datagrams;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + length);
    }
  }
};

}  // namespace ondara::fuzz

/*
 * Starts the server binary as a child process, with the binary path put ahead of the given
 * arguments, and learns its listening ports from its first two output lines. read_start_lines is
 * the only code shown that fills signaling_port_ and udp_port_.
 */
#include "server_process.h"

#include <string_view>

namespace ondara::test {
namespace {

std::optional<std::uint16_t> port_after(const std::string& line, std::string_view prefix, char separator) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const auto at = line.rfind(separator);
  if (at == std::string::npos || at + 1 >= line.size()) return std::nullopt;
  const unsigned long value = std::stoul(line.substr(at + 1));
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> with_binary(const std::string& binary, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& arguments)
    : process_(with_binary(binary, arguments)) {}

// Expects the signaling line first and the relay line second, and gives each read the whole limit.
bool ServerProcess::read_start_lines(std::chrono::milliseconds limit) {
  const auto signaling = read_line(limit);
  const auto relay = read_line(limit);
  if (!signaling || !relay) return false;
  const auto tcp_port = port_after(*signaling, "signaling on ", ':');
  const auto udp_port = port_after(*relay, "relay on udp ", ' ');
  if (!tcp_port || !udp_port) return false;
  signaling_port_ = *tcp_port;
  udp_port_ = *udp_port;
  return true;
}

}  // namespace ondara::test

// The real ondara-server started by a test as a child process, with its standard output read
// line by line under a time limit. Dropping the handle kills and reaps the process, so a
// failing test leaves no orphan behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace ondara::test {

class ServerProcess {
 public:
  // Starts the binary with `arguments`; standard error is inherited.
  ServerProcess(const std::string& binary, const std::vector<std::string>& arguments);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads the two start lines, "signaling on HOST:PORT" and "relay on udp PORT". False when
  // they do not come within `limit` or are not of that form.
  bool read_start_lines(std::chrono::milliseconds limit);
  std::uint16_t signaling_port() const { return signaling_port_; }
  std::uint16_t udp_port() const { return udp_port_; }

  // The next line of standard output, or nothing at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) { return process_.read_line(limit); }

  // Whether the process is still running (not exited or killed).
  bool running() { return process_.running(); }

 private:
  ChildProcess process_;
  std::uint16_t signaling_port_ = 0;
  std::uint16_t udp_port_ = 0;
};

}  // namespace ondara::test

// A program started by a test, with its standard output read line by line. The process is
// killed and reaped when the handle is dropped, so a failing test leaves no orphans.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondara::test {

class ChildProcess {
 public:
  // Starts argv[0] with the arguments; standard error is inherited.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or nothing at end of output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Reads lines until one satisfies `match` (returned) or `limit` passes (nothing).
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // The process id while it runs (for reading /proc/<pid>); -1 once it has been reaped.
  pid_t pid() const { return pid_; }

  // Whether the process has not ended yet (an ended one is reaped).
  bool running();

  // Sends a signal; `wait` reaps the process and returns its exit status (-1 if it did not end
  // within `limit`, after which it is killed).
  void signal(int number);
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace ondara::test

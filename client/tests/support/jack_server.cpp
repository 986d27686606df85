/*
 * Finds JACK's programs on PATH, starts and reaps child processes, and runs a dummy-driver JACK
 * server under the one name jack_server_name. spawn is the base for run, wait_for_jack_server and
 * DummyJackServer. The environment set by use_test_jack_server reaches this process's JACK clients
 * and every child started afterwards. MachineWideLock keeps servers in different processes apart
 * through flock, and remove_jack_leftovers clears that server's semaphores from /dev/shm.
 */
#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace ondara::test {

using namespace std::chrono_literals;

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The test is <= so that a trailing ':' still gives one empty field; an empty field joins to the
  // bare program name, which is checked against the working directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether the parent died before
  // PR_SET_PDEATHSIG took effect; in that case the child exits with 126 instead of running
  // unwatched.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  // A fork failure, a failed wait or a child ended by a signal all give -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

JackTools find_jack_tools() { return {find_on_path("jackd"), find_on_path("jack_wait"), find_on_path("jack_connect")}; }

void use_test_jack_server() {
  ::setenv("JACK_DEFAULT_SERVER", jack_server_name.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

bool wait_for_jack_server(const JackTools& tools, std::chrono::seconds limit) {
  return run({tools.jack_wait, "-s", jack_server_name, "-w", "-t", std::to_string(limit.count())}) == 0;
}

DummyJackServer::DummyJackServer(const std::string& jackd, const std::string& name)
    : pid_(spawn({jackd, "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"})) {}

void DummyJackServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polling with WNOHANG keeps a stuck server from hanging the test; SIGKILL and a blocking wait
  // come only after 5 s.
  if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

MachineWideLock::MachineWideLock(std::chrono::milliseconds limit)
    : fd_(::open("/tmp/ondara-jack-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
  // LOCK_NB with polling lets the wait give up after limit; locked_ stays false if the file cannot
  // be opened or another process keeps the lock.
  locked_ = fd_ >= 0 && eventually([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit);
}

MachineWideLock::~MachineWideLock() {
  if (fd_ >= 0) ::close(fd_);
}

void remove_jack_leftovers() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const auto file = entry.path().filename().string();
    if (file.starts_with("jack_sem.") && file.find("_" + jack_server_name + "_") != std::string::npos) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace ondara::test

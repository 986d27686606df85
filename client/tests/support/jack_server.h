// A JACK server with the dummy driver for tests that need audio devices paced in real time on a
// machine without a sound card, and the small process helpers around it.
//
// JACK registers at most eight server names per user (in /dev/shm) and does not free the name
// of a server stopped while a client was attached; only the next server of that same name takes
// the entry back. So every test uses the one name jack_server_name, and holds MachineWideLock
// while its server runs: one server at a time on the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ondara::test {

inline const std::string jack_server_name = "ondara-test";

// The full path of `program` on PATH, or empty.
std::string find_on_path(const std::string& program);

// Starts argv[0] (a full path) with its output discarded. The child gets SIGTERM if this
// process dies first, so a crashed test leaves no server running. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv);

// Runs a program that ends by itself and returns its exit status (-1 if it did not exit).
int run(const std::vector<std::string>& argv);

// The JACK programs the tests use; empty paths for those not installed (Debian package jackd2).
struct JackTools {
  std::string jackd;
  std::string jack_wait;
  std::string jack_connect;
  bool complete() const { return !jackd.empty() && !jack_wait.empty() && !jack_connect.empty(); }
};
JackTools find_jack_tools();

// Points JACK clients of this process, and of the programs it starts afterwards, at the test
// server: JACK_DEFAULT_SERVER, no audio-device reservation, no server started on demand.
void use_test_jack_server();

// Waits (with jack_wait) until the test server accepts clients; false after `limit`.
bool wait_for_jack_server(const JackTools& tools, std::chrono::seconds limit);

// A JACK server with the dummy driver: 48 kHz, 128-frame periods, no sound card.
class DummyJackServer {
 public:
  DummyJackServer(const std::string& jackd, const std::string& name);
  ~DummyJackServer() { stop(); }
  DummyJackServer(const DummyJackServer&) = delete;
  DummyJackServer& operator=(const DummyJackServer&) = delete;

  // Ends the server and reaps it; SIGKILL when it does not end on SIGTERM within 5 s.
  void stop();

 private:
  pid_t pid_;
};

// Holds an exclusive lock on /tmp/ondara-jack-test.lock while it lives; the kernel drops it if
// the process dies.
class MachineWideLock {
 public:
  explicit MachineWideLock(std::chrono::milliseconds limit);
  ~MachineWideLock();
  MachineWideLock(const MachineWideLock&) = delete;
  MachineWideLock& operator=(const MachineWideLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Removes the semaphores JACK leaves in /dev/shm for each client still attached when the test
// server stopped. Only while holding MachineWideLock.
void remove_jack_leftovers();

}  // namespace ondara::test

/*
 * Polls a condition against a steady-clock deadline, and lists this process's threads from /proc.
 */
#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ondara::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tried once more past the deadline, so a change that lands right at the
    // limit still counts.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> thread_names() {
  std::vector<std::pair<long, std::string>> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.emplace_back(std::stol(entry.path().filename().string()), name);
  }
  // Pairs sort by numeric thread id first, since directory order is unspecified.
  std::sort(threads.begin(), threads.end());
  std::vector<std::string> names;
  for (auto& thread : threads) names.push_back(std::move(thread.second));
  return names;
}

}  // namespace ondara::test

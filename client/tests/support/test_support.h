// Small helpers shared by the engine's tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ondara::test {

// Polls `condition` every millisecond until it holds or `limit` passes; returns the last value.
// For waiting on other threads' progress, never for letting time pass.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Names of this process's threads (Linux: /proc/self/task/*/comm), in thread-id order.
std::vector<std::string> thread_names();

}  // namespace ondara::test

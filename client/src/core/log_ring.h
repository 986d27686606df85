// The session log: the newest 200 lines, oldest dropped first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace ondara {

class LogRing {
 public:
  static constexpr std::size_t capacity = 200;

  // Appends one line (no line break inside) and drops the oldest beyond `capacity`.
  void push(std::string line);

  std::size_t size() const { return lines_.size(); }
  // Lines oldest first; readers walk from the back for newest first.
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

}  // namespace ondara

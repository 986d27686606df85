// Named, detached threads: the platform layer's part of starting a session's workers.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace ondara {

// Starts `body` on a new detached thread whose system name is `name` (set before this returns,
// so the thread is visible under its name at once). The error carries the system's text.
MaybeError start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace ondara

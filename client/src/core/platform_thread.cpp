/*
 * Starts a detached worker thread, names it for the system, and returns thread-creation failures
 * as an Error instead of an exception.
 */
#include "core/platform_thread.h"

#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace ondara {

MaybeError start_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
#ifdef _WIN32
    const std::wstring wide(name.begin(), name.end());
    SetThreadDescription(thread.native_handle(), wide.c_str());
#else
    // Linux caps thread names at 15 characters, and longer names make the call fail.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
#endif
    thread.detach();
    return std::nullopt;
  } catch (const std::system_error& error) {
    return make_error(error.code().message());
  }
}

}  // namespace ondara

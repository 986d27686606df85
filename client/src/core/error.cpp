/*
 * Error chains are kept flat: wrap_error puts the cause's message and then its own causes under
 * the new message. So text() of a wrap of "a" over a wrap of "b" over "c" reads "a: b: c".
 */
#include "core/error.h"

namespace ondara {

std::string Error::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error make_error(std::string message) { return Error{std::move(message), {}}; }

Error wrap_error(std::string message, const Error& cause) {
  Error wrapped{std::move(message), {cause.message}};
  wrapped.causes.insert(wrapped.causes.end(), cause.causes.begin(), cause.causes.end());
  return wrapped;
}

}  // namespace ondara

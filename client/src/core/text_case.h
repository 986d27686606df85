// Unicode lower-casing of UTF-8 text, for matching device names whatever their script.
#pragma once

#include <string>
#include <string_view>

namespace ondara {

// Lower-cases every code point that has a simple lower-case mapping in the Latin, Greek,
// Cyrillic, Armenian and full-width Latin blocks; other code points and malformed bytes pass
// through unchanged.
std::string to_lower_utf8(std::string_view text);

}  // namespace ondara

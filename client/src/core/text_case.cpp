/*
 * Lower-cases UTF-8 text one code point at a time. to_lower_utf8 decodes each complete sequence,
 * maps the code point through lower's range rules and writes it back with append_utf8. Any byte
 * that does not start a complete sequence is copied unchanged. No state is shared, so any thread
 * may call it.
 */
#include "core/text_case.h"

#include <cstdint>

namespace ondara {

namespace {

// Each range follows its block's layout: where upper and lower case alternate, setting or adding
// one picks the lower of the pair, and where the cases form separate runs a fixed offset is added.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1, except ×
  if (c >= 0x100 && c <= 0x137) return c | 1;              // Latin Extended-A, even = upper
  // In this run odd code points are upper case, so 0x139 becomes 0x13A while 0x13A stays.
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Cyrillic Ѐ-Џ
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic А-Я
  if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489) && c != 0x4C0 && c < 0x4C1)
    return c | 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;     // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF) return c | 1;    // Latin Extended Additional
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;   // full-width A-Z
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the UTF-8 sequence starting with `lead`, or 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(lead);
    bool valid = length != 0 && i + length <= text.size();
    // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // Example: C3 89 gives 0x03, then (0x03 << 6) | 0x09 = 0xC9, which lower maps to 0xE9 and
    // append_utf8 writes as C3 A9.
    char32_t c = length == 1 ? lead : (lead & (0x7F >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Only the lead byte is copied and scanning resumes at the next byte, so each continuation
    // byte of a cut-off sequence is also copied on its own.
    if (!valid) {  // pass a stray byte through untouched
      out += text[i];
      ++i;
      continue;
    }
    append_utf8(out, lower(c));
    i += length;
  }
  return out;
}

}  // namespace ondara

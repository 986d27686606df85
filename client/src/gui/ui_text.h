// The texts the screens show, in Japanese, English and Korean, and the choice of language at
// start-up. Texts that read the same in every language (the program name, the language names,
// the path badges, units and log lines) are not in this table.
//
// Everything here is constant data or a pure function of its arguments, except the two
// operations that read the process environment (system_environment, detect_language). Any
// thread may call any of it; none of it is meant for an audio callback (filling allocates).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondara {

// The three languages of the user interface, in the order the language list offers them.
enum class Language : std::uint8_t { Japanese = 0, English = 1, Korean = 2 };

inline constexpr std::size_t language_count = 3;
inline constexpr std::array<Language, language_count> all_languages{Language::Japanese, Language::English,
                                                                     Language::Korean};

// The language's name written in that language ("日本語", "English", "한국어"), as the language
// list shows it. Null-terminated, lives for the whole run.
const char* language_name(Language language);

// One key per text of the table, in table order. `count` is not a text: it is the table's size.
enum class TextKey : std::uint8_t {
  app_title,
  connection_title,
  room_label,
  name_label,
  server_line,           // {addr}
  devices_title,
  input_label,
  output_label,
  system_default,
  pcm16_option,
  rescan_devices,
  join_button,
  headphones_note,
  start_failed,          // {err}
  room_heading,          // {room}
  leave_button,
  leave_confirm,
  cancel_button,
  invite_link,
  copied_note,
  local_link_warning,
  you_label,
  connected_status,
  connecting_status,
  mic_label,
  send_level_label,
  reverb_label,
  monitor_on,
  monitor_off,
  monitor_hint,
  muted_on,
  mute_off,
  mute_hint,
  change_devices,
  default_input,
  default_output,
  apply_button,
  input_switched,
  input_switch_failed,   // {err}
  output_switched,
  output_switch_failed,  // {err}
  nothing_to_change,
  participants_title,
  participant_count,     // {n}
  waiting_for_others,
  invite_hint,
  kind_app,
  kind_browser,
  peer_buffer_line,      // {buf} {target} {conceal} {under}
  stats_help,
  log_title,
  count
};

inline constexpr std::size_t text_count = static_cast<std::size_t>(TextKey::count);  // 51

// One language's texts, indexed by TextKey. Each entry is a null-terminated UTF-8 literal.
using UiText = std::array<const char*, text_count>;

// The whole table of one language. Lives for the whole run.
const UiText& ui_text(Language language);

// The table's text for the key in the language: a null-terminated UTF-8 literal that lives for
// the whole run. `key` must not be TextKey::count.
const char* text(Language language, TextKey key);

// One (placeholder name, value) pair; the name is written without braces ("err" fills "{err}").
struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// A copy of `text` in which, pair by pair in order, every occurrence of "{name}" (found left to
// right, never overlapping) is replaced by the value, inserted verbatim. A value that itself holds
// a placeholder is not filled again by the same pair; a later pair may still fill it. Placeholders
// no pair names stay as they are.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs);
inline std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs) {
  return fill_placeholders(text, std::span<const Placeholder>(pairs.begin(), pairs.size()));
}

// Reads one environment variable: its value, or nothing when it is unset (on Windows also when
// its value is not valid UTF-16, since it cannot then be handed on as UTF-8).
using EnvironmentLookup = std::function<std::optional<std::string>(const char* variable)>;

// The process environment as an EnvironmentLookup. Values are passed on as they are (on POSIX
// the raw bytes, which need not be valid UTF-8).
std::optional<std::string> system_environment(const char* variable);

// The language of a language tag such as "ja-JP", "ko_KR" or "en": ASCII capitals are made
// small, the tag is cut at its first "-" or "_", and what is left must be exactly "ja"
// (Japanese) or "ko" (Korean); anything else, the empty tag included, is English.
Language language_from_tag(std::string_view tag);

// The tag that the locale environment names: the first entry of the colon-separated LANGUAGE,
// else the value of LC_ALL, then LC_MESSAGES, then LANG; a variable that is unset or empty is
// skipped. Empty when none of them names anything.
std::string preferred_tag_from_environment(const EnvironmentLookup& lookup);

// language_from_tag of preferred_tag_from_environment.
Language detect_language_from_environment(const EnvironmentLookup& lookup);

// The start-up language: on Windows the first of the user's preferred user-interface languages
// (GetUserPreferredUILanguages, by name), elsewhere the locale environment as above; English when
// nothing is named. User-interface thread, once at start-up.
Language detect_language();

}  // namespace ondara

/*
 * Checks the localized UI text table and the language selection around it. Every language must
 * hold 51 non-empty texts, share the same {name} placeholders per key, and use a different wording
 * from the other languages, and chosen entries must match byte for byte. fill_placeholders,
 * language_from_tag and the locale-variable precedence are tested through tables of cases, with
 * the environment injected as a lookup function; two tests outside Windows change the real process
 * environment.
 */
#include "gui/ui_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ondara {
namespace {

// Assumes TextKey values run from 0 to text_count - 1, so each index maps to one key.
TextKey key_at(std::size_t index) { return static_cast<TextKey>(index); }

// The placeholder names of a text, in order of appearance.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> names;
  // Each search restarts one past the previous '{', so for "{{err}}" the names found are "{err"
  // and then "err".
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // A '{' with no closing '}' after it ends the scan.
    if (close == std::string_view::npos) break;
    names.emplace_back(text.substr(open + 1, close - open - 1));
  }
  return names;
}

TEST(UiTextTable, HasFiftyOneTextsInEveryLanguageNoneEmpty) {
  EXPECT_EQ(text_count, 51u);
  for (Language language : all_languages) {
    ASSERT_EQ(ui_text(language).size(), 51u);
    for (std::size_t i = 0; i < text_count; ++i) {
      const char* entry = text(language, key_at(i));
      ASSERT_NE(entry, nullptr) << "language " << static_cast<int>(language) << " key " << i;
      EXPECT_GT(std::string_view(entry).size(), 0u) << "language " << static_cast<int>(language) << " key " << i;
    }
  }
}

TEST(UiTextTable, PlaceholdersAreTheSameInEveryLanguage) {
  const std::map<TextKey, std::vector<std::string>> expected{
      {TextKey::server_line, {"addr"}},
      {TextKey::start_failed, {"err"}},
      {TextKey::room_heading, {"room"}},
      {TextKey::input_switch_failed, {"err"}},
      {TextKey::output_switch_failed, {"err"}},
      {TextKey::participant_count, {"n"}},
      {TextKey::peer_buffer_line, {"buf", "target", "conceal", "under"}},
  };
  for (Language language : all_languages) {
    for (std::size_t i = 0; i < text_count; ++i) {
      const auto found = expected.find(key_at(i));
      // Keys missing from the map must contain no placeholder at all.
      const std::vector<std::string> wanted = found == expected.end() ? std::vector<std::string>{} : found->second;
      EXPECT_EQ(placeholders_of(text(language, key_at(i))), wanted)
          << "language " << static_cast<int>(language) << " key " << i;
    }
  }
}

TEST(UiTextTable, NoTextReadsTheSameInTwoLanguages) {
  // So an entry pasted into the wrong language's array shows up as a duplicate.
  for (std::size_t i = 0; i < text_count; ++i) {
    const std::set<std::string> wordings{text(Language::Japanese, key_at(i)), text(Language::English, key_at(i)),
                                         text(Language::Korean, key_at(i))};
    EXPECT_EQ(wordings.size(), 3u) << "key " << i;
  }
}

struct TextCase {
  Language language;
  TextKey key;
  const char* expected;
};

TEST(UiTextTable, EntriesReadAsWritten) {
  const TextCase cases[] = {
      {Language::English, TextKey::app_title, "Ultra-low-latency music sessions"},
      {Language::Japanese, TextKey::app_title, "超低遅延ミュージックセッション"},
      {Language::Korean, TextKey::app_title, "초저지연 음악 세션"},
      {Language::Japanese, TextKey::pcm16_option, "無圧縮 PCM16(LAN / 最高音質)"},
      {Language::Korean, TextKey::pcm16_option, "무압축 PCM16 (LAN / 최고 음질)"},
      {Language::English, TextKey::start_failed, "Could not start: {err}"},
      {Language::English, TextKey::connecting_status, "○ Connecting…"},
      {Language::English, TextKey::invite_hint, "Use “Invite link” to bring your bandmates in"},
      {Language::Korean, TextKey::invite_hint, "“초대 링크”로 동료를 불러보세요"},
      {Language::Japanese, TextKey::participant_count, "({n}人)"},
      {Language::English, TextKey::peer_buffer_line,
       "buffer {buf}ms / target {target}ms · concealed {conceal} · dropouts {under}"},
      {Language::English, TextKey::log_title, "Log"},
      {Language::Japanese, TextKey::log_title, "ログ"},
      {Language::Korean, TextKey::log_title, "로그"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(text(c.language, c.key), c.expected);
  }
}

// The enum values and the order of all_languages are fixed at 0, 1, 2, and each language is named
// in its own script.
TEST(Language, ValuesAndNamesInListOrder) {
  EXPECT_EQ(static_cast<int>(Language::Japanese), 0);
  EXPECT_EQ(static_cast<int>(Language::English), 1);
  EXPECT_EQ(static_cast<int>(Language::Korean), 2);
  ASSERT_EQ(all_languages.size(), 3u);
  EXPECT_STREQ(language_name(all_languages[0]), "日本語");
  EXPECT_STREQ(language_name(all_languages[1]), "English");
  EXPECT_STREQ(language_name(all_languages[2]), "한국어");
}

struct FillCase {
  const char* name;
  std::string text;
  std::vector<Placeholder> pairs;
  std::string expected;
};

// Each pair is applied in turn to the whole current text and replaces every occurrence of {name}.
// A value is not re-scanned by its own pair ("bad {err}" stays), but a later pair does fill it:
// "{a}" with a→"{b}", then b→"y", gives "y". In "{{err}}" only the inner "{err}" matches, leaving
// "{x}".
TEST(FillPlaceholders, ReplacesEachPairInOrder) {
  const FillCase cases[] = {
      {"no pairs", "Could not start: {err}", {}, "Could not start: {err}"},
      {"one pair", "Could not start: {err}", {{"err", "no device"}}, "Could not start: no device"},
      {"value holding its own placeholder is inserted once",
       "Could not start: {err}",
       {{"err", "bad {err}"}},
       "Could not start: bad {err}"},
      {"every occurrence", "{n}+{n}={n}{n}", {{"n", "1"}}, "1+1=11"},
      {"unnamed placeholder stays", "{a} and {b}", {{"a", "x"}}, "x and {b}"},
      {"absent name changes nothing", "plain text", {{"err", "x"}}, "plain text"},
      {"later pair fills an earlier value", "{a}", {{"a", "{b}"}, {"b", "y"}}, "y"},
      {"earlier pair does not see a later value", "{b}", {{"a", "x"}, {"b", "{a}"}}, "{a}"},
      {"empty value", "[{err}]", {{"err", ""}}, "[]"},
      {"braces around", "{{err}}", {{"err", "x"}}, "{x}"},
      {"verbatim value", "{err}", {{"err", "%s \\n {0}"}}, "%s \\n {0}"},
      {"empty text", "", {{"err", "x"}}, ""},
      {"multibyte text", "ルーム: {room}", {{"room", "練習"}}, "ルーム: 練習"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, std::span<const Placeholder>(c.pairs)), c.expected) << c.name;
  }
}

TEST(FillPlaceholders, ParticipantCountInEachLanguage) {
  const std::pair<Language, const char*> cases[] = {
      {Language::English, "(3)"}, {Language::Japanese, "(3人)"}, {Language::Korean, "(3명)"}};
  for (const auto& [language, expected] : cases) {
    // The English text gives "(3)", while the other two languages add a counter word after the
    // number.
    EXPECT_EQ(fill_placeholders(text(language, TextKey::participant_count), {{"n", "3"}}), expected);
  }
}

struct TagCase {
  const char* tag;
  Language expected;
};

// The tag is cut at the first '-' or '_' but not at '.', and the prefix must equal "ja" or "ko"
// ignoring case. So "ja_JP.UTF-8" is Japanese, "ja.UTF-8" keeps the prefix "ja.UTF" and falls back
// to English, and "jaa", "jpn", "" and "-ja" are English too.
TEST(LanguageFromTag, CutsAtTheFirstSeparatorAndComparesExactly) {
  const TagCase cases[] = {
      {"ja-JP", Language::Japanese}, {"JA", Language::Japanese},     {"ja_JP", Language::Japanese},
      {"ja", Language::Japanese},    {"Ja-", Language::Japanese},    {"ja_JP.UTF-8", Language::Japanese},
      {"ko-KR", Language::Korean},   {"ko_KR.UTF-8", Language::Korean}, {"KO", Language::Korean},
      {"en-US", Language::English},  {"zh-CN", Language::English},   {"jpn", Language::English},
      {"", Language::English},       {"j", Language::English},       {"-ja", Language::English},
      {"jaa-JP", Language::English}, {"kor", Language::English},     {"C", Language::English},
      {"ja.UTF-8", Language::English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_tag(c.tag), c.expected) << '"' << c.tag << '"';
  }
}

// The map is moved into the lambda, so the lookup stays valid after the argument is gone; an
// absent name yields nullopt, the same as an unset variable.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::string tag;
  Language expected;
};

// The order is the first colon-separated entry of LANGUAGE, then LC_ALL, LC_MESSAGES and LANG. An
// empty value, or a LANGUAGE whose first entry is empty (":ja"), skips that variable entirely. An
// unknown tag still wins on precedence: "fr_FR" is chosen over LANG and maps to English rather
// than falling through.
TEST(DetectLanguageFromEnvironment, FollowsTheLocaleVariablesInPrecedence) {
  const EnvironmentCase cases[] = {
      {"nothing set", {}, "", Language::English},
      {"LANG alone", {{"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8", Language::Japanese},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "ko_KR.UTF-8",
       Language::Korean},
      {"LC_ALL before LC_MESSAGES",
       {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "ko_KR.UTF-8"}},
       "en_US.UTF-8",
       Language::English},
      {"LANGUAGE first entry before all", {{"LANGUAGE", "ko:ja"}, {"LC_ALL", "ja_JP.UTF-8"}}, "ko", Language::Korean},
      {"LANGUAGE single entry", {{"LANGUAGE", "ja"}}, "ja", Language::Japanese},
      {"empty LANGUAGE skipped", {{"LANGUAGE", ""}, {"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8", Language::Japanese},
      {"LANGUAGE with empty first entry skipped", {{"LANGUAGE", ":ja"}, {"LANG", "ko_KR"}}, "ko_KR", Language::Korean},
      {"empty LC_ALL skipped", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, "ko_KR.UTF-8", Language::Korean},
      {"C locale", {{"LANG", "C.UTF-8"}}, "C.UTF-8", Language::English},
      {"unknown language", {{"LANGUAGE", "fr_FR"}, {"LANG", "ja_JP"}}, "fr_FR", Language::English},
  };
  for (const auto& c : cases) {
    const auto lookup = environment_of(c.variables);
    EXPECT_EQ(preferred_tag_from_environment(lookup), c.tag) << c.name;
    EXPECT_EQ(detect_language_from_environment(lookup), c.expected) << c.name;
  }
}

#ifndef _WIN32
// Each test case runs in its own process, so changing this process's environment is contained.
TEST(DetectLanguage, ReadsTheProcessEnvironment) {
  // Clearing the other locale variables leaves LANGUAGE alone to decide.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(variable);
  // Only the first entry "ko_KR" counts, so the result is Korean even though "ja" follows.
  setenv("LANGUAGE", "ko_KR:ja", 1);
  EXPECT_EQ(detect_language(), Language::Korean);
  setenv("LANGUAGE", "ja-JP", 1);
  EXPECT_EQ(detect_language(), Language::Japanese);
  unsetenv("LANGUAGE");
  // With every variable unset, detection falls back to English.
  EXPECT_EQ(detect_language(), Language::English);
}

TEST(SystemEnvironment, ReadsSetAndUnsetVariables) {
  // A non-ASCII value checks that the bytes come back unchanged.
  setenv("ONDARA_UI_TEXT_TEST", "さくら", 1);
  EXPECT_EQ(system_environment("ONDARA_UI_TEXT_TEST"), std::optional<std::string>("さくら"));
  unsetenv("ONDARA_UI_TEXT_TEST");
  EXPECT_EQ(system_environment("ONDARA_UI_TEXT_TEST"), std::nullopt);
}
#endif

}  // namespace
}  // namespace ondara

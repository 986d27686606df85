#include "gui/ui_text.h"

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

namespace ondara {

namespace {

// Each language's texts, in TextKey order. The three arrays must stay parallel: the tests check
// that each has every key filled and the same placeholders in the same places.
constexpr UiText japanese_texts{
    "超低遅延ミュージックセッション",  // app_title
    "接続情報",  // connection_title
    "ルーム",  // room_label
    "名前",  // name_label
    "接続先: {addr}",  // server_line
    "デバイス",  // devices_title
    "入力",  // input_label
    "出力",  // output_label
    "既定のデバイス",  // system_default
    "無圧縮 PCM16(LAN / 最高音質)",  // pcm16_option
    "↺ デバイス再取得",  // rescan_devices
    "参加する",  // join_button
    "🎧 ヘッドフォン必須(エコーキャンセルなし)",  // headphones_note
    "開始できません: {err}",  // start_failed
    "ルーム: {room}",  // room_heading
    "退出",  // leave_button
    "本当に退出する",  // leave_confirm
    "キャンセル",  // cancel_button
    "🔗 招待リンク",  // invite_link
    "✓ コピーしました",  // copied_note
    "⚠ このURLは他の端末から開けません(ローカルサーバー向けの開発ビルドです)",  // local_link_warning
    "自分",  // you_label
    "● 接続中",  // connected_status
    "○ 接続待ち…",  // connecting_status
    "マイク",  // mic_label
    "送出音量",  // send_level_label
    "リバーブ",  // reverb_label
    "🎧 モニター ON",  // monitor_on
    "🎧 モニター",  // monitor_off
    "送出音量が反映された自分の声を自分でも聞きます",  // monitor_hint
    "🔇 ミュート中",  // muted_on
    "🔊 ミュート",  // mute_off
    "聞こえる音を全てミュート(自分の音は送信され続けます)",  // mute_hint
    "デバイス変更",  // change_devices
    "既定の入力",  // default_input
    "既定の出力",  // default_output
    "適用",  // apply_button
    "入力を切り替えました",  // input_switched
    "入力切替に失敗: {err}",  // input_switch_failed
    "出力を切り替えました",  // output_switched
    "出力切替に失敗: {err}",  // output_switch_failed
    "変更はありません",  // nothing_to_change
    "参加者",  // participants_title
    "({n}人)",  // participant_count
    "メンバーの参加を待っています…",  // waiting_for_others
    "「招待リンク」から仲間を呼びましょう",  // invite_hint
    "アプリ",  // kind_app
    "ブラウザ",  // kind_browser
    "バッファ {buf}ms / 目標 {target}ms · 補完 {conceal} · 途切れ {under}",  // peer_buffer_line
    "表示の見方 — rtt: 相手との往復遅延 / バッファ・目標: 受信バッファの現在量と目標値(回線に合わせ2.5ms刻みで自動調整) / 補完: 失われた音を補修した回数 / 途切れ: 音が止まって溜め直した回数(どちらも増え続ける場合は回線が不安定。有線LAN推奨)",  // stats_help
    "ログ",  // log_title
};
constexpr UiText english_texts{
    "Ultra-low-latency music sessions",  // app_title
    "Connection",  // connection_title
    "Room",  // room_label
    "Name",  // name_label
    "Server: {addr}",  // server_line
    "Devices",  // devices_title
    "Input",  // input_label
    "Output",  // output_label
    "System default",  // system_default
    "Uncompressed PCM16 (LAN / best quality)",  // pcm16_option
    "↺ Rescan devices",  // rescan_devices
    "Join",  // join_button
    "🎧 Headphones required (no echo cancellation)",  // headphones_note
    "Could not start: {err}",  // start_failed
    "Room: {room}",  // room_heading
    "Leave",  // leave_button
    "Leave now",  // leave_confirm
    "Cancel",  // cancel_button
    "🔗 Invite link",  // invite_link
    "✓ Copied",  // copied_note
    "⚠ This URL cannot be opened from another device (development build pointing at a local server)",  // local_link_warning
    "You",  // you_label
    "● Connected",  // connected_status
    "○ Connecting…",  // connecting_status
    "Mic",  // mic_label
    "Send level",  // send_level_label
    "Reverb",  // reverb_label
    "🎧 Monitor ON",  // monitor_on
    "🎧 Monitor",  // monitor_off
    "Hear your own signal, with the send level applied",  // monitor_hint
    "🔇 Muted",  // muted_on
    "🔊 Mute",  // mute_off
    "Mute everything you hear (your own audio keeps being sent)",  // mute_hint
    "Change devices",  // change_devices
    "Default input",  // default_input
    "Default output",  // default_output
    "Apply",  // apply_button
    "Input switched",  // input_switched
    "Could not switch input: {err}",  // input_switch_failed
    "Output switched",  // output_switched
    "Could not switch output: {err}",  // output_switch_failed
    "Nothing to change",  // nothing_to_change
    "Participants",  // participants_title
    "({n})",  // participant_count
    "Waiting for others to join…",  // waiting_for_others
    "Use “Invite link” to bring your bandmates in",  // invite_hint
    "App",  // kind_app
    "Browser",  // kind_browser
    "buffer {buf}ms / target {target}ms · concealed {conceal} · dropouts {under}",  // peer_buffer_line
    "How to read this — rtt: round-trip delay to that peer / buffer & target: current and target fill of the receive buffer (auto-adjusted in 2.5 ms steps to suit the link) / concealed: how often lost audio was patched over / dropouts: how often audio stalled and the buffer had to refill (if either keeps climbing the link is unstable — wired Ethernet recommended)",  // stats_help
    "Log",  // log_title
};
constexpr UiText korean_texts{
    "초저지연 음악 세션",  // app_title
    "접속 정보",  // connection_title
    "룸",  // room_label
    "이름",  // name_label
    "접속 서버: {addr}",  // server_line
    "장치",  // devices_title
    "입력",  // input_label
    "출력",  // output_label
    "기본 장치",  // system_default
    "무압축 PCM16 (LAN / 최고 음질)",  // pcm16_option
    "↺ 장치 다시 검색",  // rescan_devices
    "참가하기",  // join_button
    "🎧 헤드폰 필수 (에코 캔슬 없음)",  // headphones_note
    "시작할 수 없습니다: {err}",  // start_failed
    "룸: {room}",  // room_heading
    "나가기",  // leave_button
    "정말 나가기",  // leave_confirm
    "취소",  // cancel_button
    "🔗 초대 링크",  // invite_link
    "✓ 복사했습니다",  // copied_note
    "⚠ 이 URL은 다른 기기에서 열 수 없습니다 (로컬 서버용 개발 빌드입니다)",  // local_link_warning
    "나",  // you_label
    "● 연결됨",  // connected_status
    "○ 연결 대기 중…",  // connecting_status
    "마이크",  // mic_label
    "송출 음량",  // send_level_label
    "리버브",  // reverb_label
    "🎧 모니터 ON",  // monitor_on
    "🎧 모니터",  // monitor_off
    "송출 음량이 반영된 내 소리를 직접 듣습니다",  // monitor_hint
    "🔇 음소거 중",  // muted_on
    "🔊 음소거",  // mute_off
    "들리는 소리를 모두 음소거합니다 (내 소리는 계속 전송됩니다)",  // mute_hint
    "장치 변경",  // change_devices
    "기본 입력",  // default_input
    "기본 출력",  // default_output
    "적용",  // apply_button
    "입력을 전환했습니다",  // input_switched
    "입력 전환 실패: {err}",  // input_switch_failed
    "출력을 전환했습니다",  // output_switched
    "출력 전환 실패: {err}",  // output_switch_failed
    "변경 사항이 없습니다",  // nothing_to_change
    "참가자",  // participants_title
    "({n}명)",  // participant_count
    "다른 참가자를 기다리는 중…",  // waiting_for_others
    "“초대 링크”로 동료를 불러보세요",  // invite_hint
    "앱",  // kind_app
    "브라우저",  // kind_browser
    "버퍼 {buf}ms / 목표 {target}ms · 보정 {conceal} · 끊김 {under}",  // peer_buffer_line
    "표시 보는 법 — rtt: 상대와의 왕복 지연 / 버퍼·목표: 수신 버퍼의 현재량과 목표값(회선에 맞춰 2.5ms 단위로 자동 조정) / 보정: 손실된 소리를 복구한 횟수 / 끊김: 소리가 멈춰 버퍼를 다시 채운 횟수(둘 다 계속 늘어나면 회선이 불안정합니다. 유선 LAN 권장)",  // stats_help
    "로그",  // log_title
};

constexpr std::array<const UiText*, language_count> tables{&japanese_texts, &english_texts, &korean_texts};

constexpr std::array<const char*, language_count> language_names{"日本語", "English", "한국어"};

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

const char* language_name(Language language) { return language_names[static_cast<std::size_t>(language)]; }

const UiText& ui_text(Language language) { return *tables[static_cast<std::size_t>(language)]; }

const char* text(Language language, TextKey key) { return ui_text(language)[static_cast<std::size_t>(key)]; }

std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs) {
  std::string result(text);
  for (const Placeholder& pair : pairs) {
    const std::string pattern = "{" + std::string(pair.name) + "}";
    std::string next;
    std::size_t from = 0;
    // Built into a fresh string so that the search never reaches into an inserted value.
    for (std::size_t at = result.find(pattern); at != std::string::npos; at = result.find(pattern, from)) {
      next.append(result, from, at - from);
      next.append(pair.value);
      from = at + pattern.size();
    }
    next.append(result, from, std::string::npos);
    result = std::move(next);
  }
  return result;
}

Language language_from_tag(std::string_view tag) {
  std::string lowered(tag.substr(0, tag.find_first_of("-_")));
  for (char& c : lowered) {
    if (is_ascii_capital(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "ja") return Language::Japanese;
  if (lowered == "ko") return Language::Korean;
  return Language::English;
}

std::string preferred_tag_from_environment(const EnvironmentLookup& lookup) {
  // LANGUAGE is a priority list ("ja:en"); the locale variables name a single locale
  // ("ko_KR.UTF-8"), whose cut at "_" drops the territory and codeset alike.
  if (auto list = lookup("LANGUAGE"); list && !list->empty()) {
    std::string first = list->substr(0, list->find(':'));
    if (!first.empty()) return first;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = lookup(variable); value && !value->empty()) return *value;
  }
  return {};
}

Language detect_language_from_environment(const EnvironmentLookup& lookup) {
  return language_from_tag(preferred_tag_from_environment(lookup));
}

#ifdef _WIN32

namespace {

std::optional<std::string> to_utf8(const wchar_t* wide, int wide_length) {
  if (wide_length == 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_length, out.data(), size, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> to_wide(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

// The first name of the user's preferred user-interface languages; empty when the list is
// empty or cannot be read.
std::string first_preferred_ui_language() {
  ULONG count = 0;
  ULONG length = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) return {};
  std::wstring names(length, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length) || count == 0) return {};
  // The buffer is a list of null-terminated names; the first ends at the first null.
  const std::size_t first_length = std::min(names.find(L'\0'), names.size());
  return to_utf8(names.data(), static_cast<int>(first_length)).value_or("");
}

}  // namespace

std::optional<std::string> system_environment(const char* variable) {
  auto wide_name = to_wide(variable);
  if (!wide_name) return std::nullopt;
  const DWORD size = GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
  if (written >= size) return std::nullopt;
  return to_utf8(value.data(), static_cast<int>(written));
}

Language detect_language() { return language_from_tag(first_preferred_ui_language()); }

#else

std::optional<std::string> system_environment(const char* variable) {
  if (const char* value = std::getenv(variable)) return std::string(value);
  return std::nullopt;
}

Language detect_language() { return detect_language_from_environment(system_environment); }

#endif

}  // namespace ondara

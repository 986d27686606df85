/*
 * Holds the GUI's state together with the text and value helpers it draws with. App keeps the
 * server, room and name fields, device lists with 1-based choices where 0 means the default, and
 * the running session. join builds a trimmed config and starts a session; leave drops it. Device
 * changes wait as pending choices until applied through switch callbacks. The free functions trim
 * white space, check UTF-8, build invite links, convert slider and level values, flip the
 * session's shared flags, and produce the texts shown for each peer and for the log.
 */
#include "gui/app.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/audio_devices.h"

namespace ondara {

namespace {

// The Unicode White_Space characters in UTF-8. People paste names and rooms from chat programs
// and Japanese input methods, which bring no-break and ideographic spaces along.
constexpr std::array<std::string_view, 25> white_space{
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",       "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Characters that would end or change the room value of the link's query.
constexpr std::string_view reserved_in_link = " #%&+/?";
// Upper-case digits for percent-encoding.
constexpr char hex_digits[] = "0123456789ABCDEF";

// Returns the byte length of the listed white-space character that opens the text, e.g. 3 for
// U+3000, or 0 when there is none.
std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view space : white_space) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// A suffix match is a whole character: every multi-byte sequence in the list starts with a lead
// byte, which cannot be the tail of another character.
std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view space : white_space) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// How many continuation bytes a lead byte announces (-1: it cannot start a character), and the
// smallest code point allowed that many, since a longer encoding than needed is not valid.
struct LeadByte {
  int continuation;
  char32_t minimum;
};

LeadByte classify_lead(unsigned char byte) {
  // The masks pick lead bytes of the form 110xxxxx, 1110xxxx and 11110xxx; continuation bytes
  // (10xxxxxx) and 0xF8 and above fall through to -1.
  if (byte < 0x80) return {0, 0};
  if ((byte & 0xE0) == 0xC0) return {1, 0x80};
  if ((byte & 0xF0) == 0xE0) return {2, 0x800};
  if ((byte & 0xF8) == 0xF0) return {3, 0x10000};
  return {-1, 0};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const LeadByte kind = classify_lead(lead);
    if (kind.continuation < 0) return false;
    const auto extra = static_cast<std::size_t>(kind.continuation);
    // Written as a subtraction so a sequence cut off at the end of the text is caught without
    // overflow.
    if (text.size() - at - 1 < extra) return false;
    // The mask keeps the lead's payload bits: 0x3F >> 1 = 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates; e.g. C0 80 decodes to
    // 0, below the minimum 0x80, so it fails.
    if (code < kind.minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at += 1 + extra;
  }
  return true;
}

// 1 + the position of the first entry named `name`; 0 when there is no name or no such entry.
std::size_t choice_of(const std::vector<std::string>& devices, const std::optional<std::string>& name) {
  if (!name) return 0;
  const auto found = std::find(devices.begin(), devices.end(), *name);
  return found == devices.end() ? 0 : static_cast<std::size_t>(found - devices.begin()) + 1;
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const auto& part : texts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

// The device lists are read from the host once here; rescan_devices refreshes them later.
App::App(std::shared_ptr<AudioHost> audio_host, const EnvironmentLookup& environment)
    : host(std::move(audio_host)),
      server(default_server_address()),
      room(generate_room_name()),
      name(initial_display_name(environment)),
      input_devices(list_device_names(*host, DeviceKind::input)),
      output_devices(list_device_names(*host, DeviceKind::output)),
      language(detect_language()) {}

const char* App::tr(TextKey key) const { return text(language, key); }

// Fields are trimmed first; a blank room gets a freshly generated name and a blank name becomes
// "anonymous", while the server is passed on trimmed even if empty.
SessionConfig App::join_config() const {
  SessionConfig config;
  config.server = trim_white_space(server);
  config.room = trim_white_space(room);
  if (config.room.empty()) config.room = generate_room_name();
  config.name = trim_white_space(name);
  if (config.name.empty()) config.name = "anonymous";
  config.input_device = chosen_device(input_devices, input_choice);
  config.output_device = chosen_device(output_devices, output_choice);
  config.pcm16 = pcm16;
  return config;
}

bool App::join() {
  auto started = start_session(host, join_config(), false);
  if (!started) {
    start_error = started.error().text();
    return false;
  }
  session = std::move(started.value());
  start_error.reset();
  // The pending choices are reset to the ones the new session started with, so nothing shows as
  // waiting to apply.
  pending_input_choice = input_choice;
  pending_output_choice = output_choice;
  // Status notes from any earlier session are cleared.
  device_status.reset();
  copied_at.reset();
  return true;
}

void App::leave() {
  confirm_leave = false;
  // Dropping the session clears `running` first, then lets go of the shared state, the input
  // stream and the output stream, in that order; the threads end on their own.
  session.reset();
}

void App::rescan_devices() {
  // Choices are indexes, so the names are captured before the lists are replaced and looked up
  // again afterwards; e.g. a device that moves from 2 to 1 keeps its choice, and one that vanished
  // falls back to 0.
  const auto input_now = chosen_device(input_devices, input_choice);
  const auto input_pending = chosen_device(input_devices, pending_input_choice);
  const auto output_now = chosen_device(output_devices, output_choice);
  const auto output_pending = chosen_device(output_devices, pending_output_choice);

  input_devices = list_device_names(*host, DeviceKind::input);
  output_devices = list_device_names(*host, DeviceKind::output);

  input_choice = choice_of(input_devices, input_now);
  pending_input_choice = choice_of(input_devices, input_pending);
  output_choice = choice_of(output_devices, output_now);
  pending_output_choice = choice_of(output_devices, output_pending);
}

void App::update_devices_panel(bool body_drawn) {
  // Rescans only on the frame the panel opens, not on every frame it stays drawn.
  if (body_drawn && !devices_panel_open) rescan_devices();
  devices_panel_open = body_drawn;
}

void App::apply_device_changes() {
  if (!session) return;
  Session& running = *session;
  apply_device_changes([&](const std::optional<std::string>& device) { return switch_input(running, device); },
                       [&](const std::optional<std::string>& device) { return switch_output(running, device); });
}

void App::apply_device_changes(const SwitchDevice& switch_in, const SwitchDevice& switch_out) {
  // Both directions go through the same steps. A direction is switched only when its pending
  // choice differs from the one in effect, and only a success moves the in-effect choice, so a
  // failed switch stays pending for the next apply.
  struct Direction {
    std::size_t& in_effect;
    std::size_t pending;
    const std::vector<std::string>& devices;
    const SwitchDevice& switch_device;
    TextKey switched;
    TextKey failed;
  };
  const Direction directions[] = {
      {input_choice, pending_input_choice, input_devices, switch_in, TextKey::input_switched,
       TextKey::input_switch_failed},
      {output_choice, pending_output_choice, output_devices, switch_out, TextKey::output_switched,
       TextKey::output_switch_failed},
  };
  std::vector<std::string> results;
  for (const Direction& direction : directions) {
    if (direction.pending == direction.in_effect) continue;
    if (auto error = direction.switch_device(chosen_device(direction.devices, direction.pending))) {
      results.push_back(fill_placeholders(tr(direction.failed), {{"err", error->text()}}));
    } else {
      direction.in_effect = direction.pending;
      results.push_back(tr(direction.switched));
    }
  }
  if (results.empty()) results.push_back(tr(TextKey::nothing_to_change));
  // Results are joined as "A / B", input first.
  device_status = join_texts(results, " / ");
}

std::string App::invite_link() const { return make_invite_link(server, room); }

bool App::copied_note_visible(UiClock::time_point now) const {
  // Visible while less than copied_note_duration has passed since copied_at.
  return copied_at.has_value() && now - *copied_at < copied_note_duration;
}

std::string App::server_line() const { return fill_placeholders(tr(TextKey::server_line), {{"addr", server}}); }

std::optional<std::string> App::start_error_line() const {
  if (!start_error) return std::nullopt;
  return fill_placeholders(tr(TextKey::start_failed), {{"err", *start_error}});
}

std::string App::room_heading() const {
  // Empty when there is no session or its shared state is gone.
  if (!session || !session->shared) return {};
  return fill_placeholders(tr(TextKey::room_heading), {{"room", session->shared->config.room}});
}

std::string App::participant_count_text(std::size_t peers) const {
  return fill_placeholders(tr(TextKey::participant_count), {{"n", std::to_string(peers)}});
}

const char* App::connection_status_text(bool joined) const {
  return tr(joined ? TextKey::connected_status : TextKey::connecting_status);
}

const char* App::kind_badge_text(std::string_view transport) const {
  // Any transport other than "udp" is labelled as a browser.
  return tr(transport == "udp" ? TextKey::kind_app : TextKey::kind_browser);
}

std::string initial_display_name(const EnvironmentLookup& environment) {
  // USER is tried before USERNAME; a value that is not valid UTF-8 is skipped, and "player" is the
  // fallback.
  for (const char* variable : {"USER", "USERNAME"}) {
    if (auto value = environment(variable); value && is_valid_utf8(*value)) return *value;
  }
  return "player";
}

// Strips whole characters from both ends until none match, so a run such as a space followed by an
// ideographic space goes entirely; white space inside the text stays.
std::string trim_white_space(std::string_view text) {
  while (std::size_t length = white_space_prefix(text)) text.remove_prefix(length);
  while (std::size_t length = white_space_suffix(text)) text.remove_suffix(length);
  return std::string(text);
}

std::string encode_room_for_link(std::string_view room) {
  std::string encoded;
  encoded.reserve(room.size());
  for (char c : room) {
    // Only the listed reserved bytes are escaped, and every other byte, non-ASCII UTF-8 included,
    // passes through: "a b" becomes "a%20b" and "#" becomes "%23".
    if (reserved_in_link.find(c) == std::string_view::npos) {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += hex_digits[byte >> 4];
    encoded += hex_digits[byte & 0x0F];
  }
  return encoded;
}

std::string make_invite_link(std::string_view server, std::string_view room) {
  std::string address = trim_white_space(server);
  // A server written without any colon gets port 5210 appended.
  if (address.find(':') == std::string::npos) address += ":5210";
  const std::string query = "/app.html?room=" + encode_room_for_link(trim_white_space(room));
  // The built-in address names port 80 explicitly; that server's page is published over https on
  // the standard port, so the link drops the port rather than pointing a browser at plain http.
  if (address.size() >= 3 && address.ends_with(":80")) {
    return "https://" + address.substr(0, address.size() - 3) + query;
  }
  return "http://" + address + query;
}

bool is_local_link(std::string_view link) {
  // Matches either loopback spelling anywhere in the text, not only in the host part.
  return link.find("127.0.0.1") != std::string_view::npos || link.find("localhost") != std::string_view::npos;
}

const char* device_choice_label(const std::vector<std::string>& devices, std::size_t choice,
                                const char* default_text) {
  // Choice 0, or an index past the end of the list, shows the default text; otherwise choice n
  // names devices[n - 1].
  if (choice == 0 || choice > devices.size()) return default_text;
  return devices[choice - 1].c_str();
}

std::optional<std::string> chosen_device(const std::vector<std::string>& devices, std::size_t choice) {
  // Same indexing as device_choice_label; out-of-range choices give no device name.
  if (choice == 0 || choice > devices.size()) return std::nullopt;
  return devices[choice - 1];
}

// E.g. 1000 per mille gives 100.0.
float per_mille_to_percent(std::uint32_t per_mille) { return static_cast<float>(per_mille) / 10.0f; }

std::uint32_t percent_to_per_mille(float percent, float max_percent) {
  // NaN gives 0; otherwise the value is clamped to [0, max_percent] and scaled with truncation,
  // e.g. 12.34 gives 123.
  if (std::isnan(percent)) return 0;
  const float clamped = std::clamp(percent, 0.0f, max_percent);
  return static_cast<std::uint32_t>(clamped * 10.0f);
}

// Available width less 70, but at least 120: 300 gives 230 and 150 gives 120.
float slider_width(float available) { return std::max(120.0f, available - 70.0f); }

float level_fraction(float level) {
  // NaN draws as an empty meter; other values are clamped to [0, 1].
  if (std::isnan(level)) return 0.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

void toggle_monitor(SessionShared& shared) {
  shared.monitor.store(!shared.monitor.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void toggle_mute(SessionShared& shared) {
  shared.mute.store(!shared.mute.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Each field is read separately from the peer's atomics and locked members, so the fields of one
// card may come from slightly different moments.
PeerCard read_peer_card(PeerInfo& peer, Language language) {
  PeerCard card;
  card.id = peer.id;
  card.id_text = "#" + std::to_string(peer.id);
  card.is_app = peer.transport == "udp";
  card.name = peer.name.get();
  // The direct address is read under its lock, and the card keeps only whether one is present.
  card.is_direct = peer.direct.with([](const std::optional<SocketAddress>& direct) { return direct.has_value(); });
  card.rtt_text = rtt_text(peer.rtt_us.load(std::memory_order_relaxed));
  card.level = level_fraction(peer.level.load(std::memory_order_relaxed));
  card.volume = peer.volume.load(std::memory_order_relaxed);
  card.buffer_line = peer.jitter.with([language](const JitterBuffer& jitter) {
    return peer_buffer_line(language, jitter.held(), jitter.target(), jitter.concealed(), jitter.underruns());
  });
  return card;
}

std::string rtt_text(std::uint64_t rtt_us) {
  return "rtt " + one_decimal(static_cast<double>(rtt_us) / 1000.0) + "ms";
}

std::string peer_buffer_line(Language language, std::uint64_t held_frames, std::uint64_t target_frames,
                             std::uint64_t concealed, std::uint64_t underruns) {
  // Each held or target frame counts as 2.5 ms, e.g. 8 held frames show as "20.0".
  const std::string buffer_ms = one_decimal(static_cast<double>(held_frames) * 2.5);
  const std::string target_ms = one_decimal(static_cast<double>(target_frames) * 2.5);
  const std::string concealed_text = std::to_string(concealed);
  const std::string underruns_text = std::to_string(underruns);
  return fill_placeholders(text(language, TextKey::peer_buffer_line), {{"buf", buffer_ms},
                                                                      {"target", target_ms},
                                                                      {"conceal", concealed_text},
                                                                      {"under", underruns_text}});
}

const char* path_badge_text(bool is_direct) { return is_direct ? "P2P" : "RELAY"; }

std::vector<std::shared_ptr<PeerInfo>> sorted_peers(SessionShared& shared) {
  auto peers = peer_snapshot(shared);
  // Sorted by id so the cards keep a fixed order; stable_sort keeps the snapshot order for equal
  // ids.
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  return peers;
}

std::vector<std::string> newest_log_lines(SessionShared& shared, std::size_t count) {
  return shared.log.with([count](const LogRing& log) {
    const auto& lines = log.lines();
    const std::size_t shown = std::min(count, lines.size());
    // Newest first: the copy walks the lines backwards and takes at most `count` of them, all
    // under the log's lock.
    return std::vector<std::string>(lines.rbegin(), lines.rbegin() + static_cast<std::ptrdiff_t>(shown));
  });
}

}  // namespace ondara

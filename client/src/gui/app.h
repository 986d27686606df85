// The user interface's application object and everything with logic that the screens need,
// kept apart from the drawing so that it can be tested without a window. Nothing here includes
// or calls the GUI toolkit: each screen reads and writes these fields and calls these
// operations, and the drawing code does the rest.
//
// Threads: the App and its operations belong to the user-interface thread. The helpers that
// read a running session's shared state (sorted_peers, read_peer_card, newest_log_lines, the
// toggles) take the shared state's own locks one at a time and may be called from any thread,
// but never from an audio callback (they allocate).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_host.h"
#include "core/error.h"
#include "core/peer.h"
#include "core/session.h"
#include "core/session_config.h"
#include "core/session_shared.h"
#include "gui/ui_text.h"

namespace ondara {

using UiClock = std::chrono::steady_clock;

// How long "✓ Copied" stays after a copy of the invite link.
inline constexpr std::chrono::milliseconds copied_note_duration{2000};
// The screens ask for a redraw at least this often, so meters, statistics and the log refresh.
inline constexpr std::chrono::milliseconds max_redraw_interval{100};
// Newest log lines the Log panel shows.
inline constexpr std::size_t log_panel_lines = 12;

// Switches a running session's device of one direction to the named device (absent: the system
// default). Returns the error, or nothing on success.
using SwitchDevice = std::function<MaybeError(const std::optional<std::string>& name)>;

struct App {
  // Sets `language` from detect_language(), then `server` (the built-in default address),
  // `room` (a generated name), `name` (initial_display_name of the environment) and both device
  // lists from `host`; every other field keeps its initial value. The window layer installs fonts
  // and style before constructing the App. `host` must not be null. User-interface thread.
  explicit App(std::shared_ptr<AudioHost> host, const EnvironmentLookup& environment = system_environment);

  // The audio layer that device lists, Join and device switches use.
  std::shared_ptr<AudioHost> host;

  std::optional<Session> session;  // present exactly while the session screen is shown
  std::string server;              // signaling server address, host or host:port; not editable
  std::string room;                // the room field
  std::string name;                // the display-name field
  std::vector<std::string> input_devices;   // input device names, enumeration order
  std::vector<std::string> output_devices;  // output device names, enumeration order
  std::optional<std::string> start_error;   // full error text of the last failed Join
  std::optional<std::string> device_status; // result line of the last Apply
  std::optional<UiClock::time_point> copied_at;  // when the invite link was last copied
  // Device choices: 0 is the system default, k ≥ 1 is entry k−1 of the device list.
  std::size_t input_choice = 0;          // connection form; while in a session, the input in effect
  std::size_t output_choice = 0;         // the same for output
  std::size_t pending_input_choice = 0;  // the Change devices panel's input picker
  std::size_t pending_output_choice = 0; // the Change devices panel's output picker
  bool pcm16 = false;                    // "Uncompressed PCM16" check box
  bool confirm_leave = false;            // the session screen is asking whether to leave
  bool devices_panel_open = false;       // the Change devices panel's body was drawn last frame
  Language language = Language::English; // language of every text on screen

  // The table's text for `key` in the current language.
  const char* tr(TextKey key) const;

  // The configuration Join starts with: server, room and name trimmed of white space, a freshly
  // generated room when the room is blank, "anonymous" when the name is blank, the device names
  // of the two choices (absent for 0) and `pcm16`; everything else at its default. The form
  // fields themselves are not changed.
  SessionConfig join_config() const;

  // Join, from the connection screen (no session running): starts a session from join_config()
  // on `host` (no statistics printing). On success
  // stores it in `session`, clears `start_error`, `device_status` and `copied_at`, and sets the
  // pending choices to the choices in effect. On failure sets `start_error` to the error's full
  // text (message, then ": " and each cause) and changes nothing else. Blocks until the devices
  // are open and the threads started; no network wait. Returns whether a session now runs.
  bool join();

  // Leave: clears `confirm_leave`, then drops the session: its `running` flag is cleared, the
  // shared state released, the input and then the output stream closed. Does not wait for the
  // session's threads. Nothing happens to the form fields. No-op without a session.
  void leave();

  // The leave confirmation: "Leave" asks, "Cancel" takes the question back.
  void ask_leave() { confirm_leave = true; }
  void cancel_leave() { confirm_leave = false; }

  // Re-reads both device lists from `host` and keeps all four choices on the device names they
  // pointed at (the first entry of that name); a choice whose device is gone becomes 0.
  void rescan_devices();

  // Called once per frame after the Change devices panel: rescans when its body is drawn now but
  // was not in the previous frame, then remembers `body_drawn` in `devices_panel_open`.
  void update_devices_panel(bool body_drawn);

  // Apply of the Change devices panel on the running session (switch_input, switch_output).
  // No-op without a session.
  void apply_device_changes();

  // Apply with the two switches given: the input first, then the output, each only when its
  // pending choice differs from the choice in effect; a success moves the choice in effect to the
  // pending one. `device_status` becomes the results joined with " / ", or "Nothing to change".
  void apply_device_changes(const SwitchDevice& switch_in, const SwitchDevice& switch_out);

  // The invite link for `server` and the room field (see make_invite_link).
  std::string invite_link() const;

  // Marks the invite link as copied at `now` (steady clock).
  void mark_copied(UiClock::time_point now) { copied_at = now; }
  // Whether "✓ Copied" is shown at `now`: a copy happened less than 2 s before it.
  bool copied_note_visible(UiClock::time_point now) const;

  // Filled texts of the screens, in the current language.
  std::string server_line() const;                     // "Server: {addr}" with `server`, untrimmed
  std::optional<std::string> start_error_line() const; // "Could not start: {err}" while start_error is set
  std::string room_heading() const;                    // "Room: {room}" with the joined room; empty without a session
  std::string participant_count_text(std::size_t peers) const;  // "({n})"
  const char* connection_status_text(bool joined) const;        // "● Connected" / "○ Connecting…"
  const char* kind_badge_text(std::string_view transport) const; // "App" / "Browser"
};

// The initial display name: USER if set and valid UTF-8, else USERNAME likewise, else "player".
// Used as it is, without trimming.
std::string initial_display_name(const EnvironmentLookup& environment);

// `text` without leading and trailing white space (the Unicode White_Space characters, e.g. the
// ASCII blanks, U+00A0 and the ideographic space U+3000). Inner white space stays.
std::string trim_white_space(std::string_view text);

// The room encoded for the link's query: space, "#", "%", "&", "+", "/" and "?" become "%" and
// two upper-case hex digits; every other byte (non-ASCII UTF-8 included) is copied unchanged.
std::string encode_room_for_link(std::string_view room);

// "http://" + address + "/app.html?room=" + encoded room, where the address is the trimmed
// server with ":5210" added when it holds no ":"; an address ending in ":80" gives
// "https://" + the address without ":80" instead.
std::string make_invite_link(std::string_view server, std::string_view room);

// Whether the link cannot be opened from another device: it contains "127.0.0.1" or "localhost".
bool is_local_link(std::string_view link);

// The text of a device picker's closed face: devices[choice−1], or `default_text` for choice 0
// (or a choice beyond the list). Null-terminated; valid while `devices` is unchanged.
const char* device_choice_label(const std::vector<std::string>& devices, std::size_t choice,
                                const char* default_text);

// The device name a choice stands for: absent for 0 (system default) or a choice beyond the list.
std::optional<std::string> chosen_device(const std::vector<std::string>& devices, std::size_t choice);

// The slider of a per-mille item shows it as a percentage: 1000 → 100.0.
float per_mille_to_percent(std::uint32_t per_mille);
// The per-mille value a slider position stores: ×10 truncated toward zero, after clamping the
// percentage to [0, max_percent] (a NaN counts as 0): 150 → 1500.
std::uint32_t percent_to_per_mille(float percent, float max_percent);
// Width of every slider on the session screen: the larger of 120 and `available` − 70 (points).
float slider_width(float available);
// A meter's fill fraction: the level clamped to [0, 1] (a NaN counts as 0).
float level_fraction(float level);

// Monitor and mute buttons: read the flag and write it back inverted (only the user interface
// writes these two). Any thread but an audio callback.
void toggle_monitor(SessionShared& shared);
void toggle_mute(SessionShared& shared);

// What one peer card shows, read from the peer with one lock at a time (name, direct endpoint,
// jitter buffer).
struct PeerCard {
  std::uint32_t id = 0;
  std::string name;
  std::string id_text;       // "#7"
  bool is_app = false;       // transport is exactly "udp": "App", otherwise "Browser"
  bool is_direct = false;    // direct endpoint known: "P2P", otherwise "RELAY"
  std::string rtt_text;      // "rtt 1.2ms"
  float level = 0.0f;        // meter fill, already clamped to [0, 1]
  std::uint32_t volume = 1000;  // per mille
  std::string buffer_line;   // the filled "buffer … / target … · concealed … · dropouts …" line
};

// Reads one peer's card in `language`. Any thread but an audio callback.
PeerCard read_peer_card(PeerInfo& peer, Language language);

// "rtt " + the round-trip time in milliseconds with one decimal + "ms": 1234 µs → "rtt 1.2ms".
std::string rtt_text(std::uint64_t rtt_us);

// The statistics line in `language`: held and target frames as milliseconds (× 2.5, one decimal),
// concealed frames and dropouts in decimal.
std::string peer_buffer_line(Language language, std::uint64_t held_frames, std::uint64_t target_frames,
                             std::uint64_t concealed, std::uint64_t underruns);

// The path badges, the same in every language.
const char* path_badge_text(bool is_direct);  // "P2P" / "RELAY"

// The peers of the session, sorted by id ascending (equal ids keep their order). The table's
// lock is held only while the references are copied.
std::vector<std::shared_ptr<PeerInfo>> sorted_peers(SessionShared& shared);

// The newest `count` lines of the session log, newest first, copied under the log's lock.
std::vector<std::string> newest_log_lines(SessionShared& shared, std::size_t count = log_panel_lines);

}  // namespace ondara

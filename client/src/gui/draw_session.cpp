// The session screen: header, invite row, own controls, participants, help text and log.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "gui/draw_app.h"
#include "gui/draw_widgets.h"

namespace ondara {
namespace {

constexpr float name_px = 14.0f;
// Slider maxima in percent; percent_to_per_mille clamps to them, so the send level and a peer's
// volume reach at most 2000 per mille and the reverb 1000.
constexpr float max_send_percent = 200.0f;
constexpr float max_reverb_percent = 100.0f;
constexpr float max_volume_percent = 200.0f;

// Records the copy time so copied_note_visible keeps "✓ Copied" in the invite row for two seconds
// after the click.
void copy_invite_link(App& app) {
  ImGui::SetClipboardText(app.invite_link().c_str());
  app.mark_copied(UiClock::now());
}

struct HeaderButton {
  const char* label;
  bool coloured;  // in the danger colour
};

// The header row: the room, then the buttons from the right end leftwards. Returns the index of
// the clicked button, if any.
std::optional<std::size_t> draw_header_row(const std::string& heading, const std::array<HeaderButton, 2>& buttons) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float buttons_width = 0.0f;
  for (const auto& b : buttons) buttons_width += button_width(b.label) + spacing;
  const TextLook look{default_text_colour(), heading_px};
  // A room name too long for the space left of the buttons wraps there, and the row grows.
  const float heading_width = std::max(ImGui::GetContentRegionAvail().x - buttons_width, 40.0f);
  const float heading_height = text_height(heading, look, heading_width);
  Row row(std::max(heading_height, frame_height()));
  row.next(heading_height);
  styled_text(heading, look, heading_width);
  std::optional<std::size_t> clicked;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Each button goes at the right end of what is left, so buttons[0] ends up rightmost and the
    // next one to its left.
    row.next_at_right(button_width(buttons[i].label), frame_height());
    if (buttons[i].coloured ? coloured_button(buttons[i].label, danger_colour) : button(buttons[i].label)) clicked = i;
  }
  return clicked;
}

// The header; returns whether "Leave now" was clicked.
bool draw_header(App& app) {
  const std::string heading = app.room_heading();
  // While asking, the row shows "Leave now" in the danger colour and Cancel; otherwise Leave,
  // which only asks, and the invite-link button.
  if (app.confirm_leave) {
    const auto clicked =
        draw_header_row(heading, {{{app.tr(TextKey::leave_confirm), true}, {app.tr(TextKey::cancel_button), false}}});
    if (clicked == 1u) app.cancel_leave();
    // The session is not dropped here: the caller leaves once the header is drawn.
    return clicked == 0u;
  }
  const auto clicked =
      draw_header_row(heading, {{{app.tr(TextKey::leave_button), false}, {app.tr(TextKey::invite_link), false}}});
  if (clicked == 0u) app.ask_leave();
  if (clicked == 1u) copy_invite_link(app);
  return false;
}

void draw_invite_row(App& app) {
  const std::string link = app.invite_link();
  // With the note visible, the link and the note share a row when both fit with spacing between;
  // otherwise the note goes on its own line.
  if (app.copied_note_visible(UiClock::now())) {
    const char* copied = app.tr(TextKey::copied_note);
    const TextLook copied_look{success_colour};
    const float needed = text_width(link, {muted_text_colour, small_note_px}) + ImGui::GetStyle().ItemSpacing.x +
                         text_width(copied, copied_look);
    if (needed <= ImGui::GetContentRegionAvail().x) {
      Row row(default_text_px);
      row.next(small_note_px);
      small_note(link);
      row.next(default_text_px);
      styled_text(copied, copied_look);
    } else {
      small_note(link);
      styled_text(copied, copied_look);
    }
  } else {
    small_note(link);
  }
  if (is_local_link(link)) styled_text(app.tr(TextKey::local_link_warning), {warning_colour, small_note_px});
}

void draw_identity_row(App& app, SessionShared& shared) {
  const bool joined = shared.joined.load(std::memory_order_relaxed);
  const char* status = app.connection_status_text(joined);
  const TextLook status_look =
      joined ? TextLook{success_colour, small_note_px} : TextLook{muted_text_colour, small_note_px};
  const float status_width = text_width(status, status_look);
  Row row(name_px);
  row.next(section_title_px);
  section_title(app.tr(TextKey::you_label));
  row.next(name_px);
  // The name gets the width left after the status and one spacing, at least 40, so the
  // right-aligned status keeps its place.
  const float room_for_name = ImGui::GetContentRegionAvail().x - status_width - ImGui::GetStyle().ItemSpacing.x;
  styled_text(shared.config.name, {default_text_colour(), name_px, true}, std::max(room_for_name, 40.0f));
  row.next_at_right(status_width, small_note_px);
  styled_text(status, status_look);
}

void draw_level_slider(const char* label, const char* id, std::atomic<std::uint32_t>& item, float max_percent) {
  vertical_space(6.0f);
  small_note(label);
  // percent_slider yields a value only when the user moved the slider, so the shared item is
  // written only then and otherwise keeps what is stored.
  if (const auto changed = percent_slider(id, item.load(std::memory_order_relaxed), max_percent)) {
    item.store(*changed, std::memory_order_relaxed);
  }
}

void draw_toggles(App& app, SessionShared& shared) {
  // Each button's look follows the flag read here; a click calls toggle_monitor or toggle_mute,
  // which read the flag again and store its inverse.
  const bool monitor = shared.monitor.load(std::memory_order_relaxed);
  const bool monitor_clicked =
      monitor ? coloured_button(app.tr(TextKey::monitor_on), accent_colour) : button(app.tr(TextKey::monitor_off));
  hover_hint(app.tr(TextKey::monitor_hint));
  if (monitor_clicked) toggle_monitor(shared);
  ImGui::SameLine();
  const bool mute = shared.mute.load(std::memory_order_relaxed);
  const bool mute_clicked =
      mute ? coloured_button(app.tr(TextKey::muted_on), danger_colour) : button(app.tr(TextKey::mute_off));
  hover_hint(app.tr(TextKey::mute_hint));
  if (mute_clicked) toggle_mute(shared);
}

void draw_controls_card(App& app, SessionShared& shared) {
  const Card card;
  draw_identity_row(app, shared);
  vertical_space(6.0f);
  small_note(app.tr(TextKey::mic_label));
  level_bar(level_fraction(shared.mic_level.load(std::memory_order_relaxed)));
  draw_level_slider(app.tr(TextKey::send_level_label), "##send_level", shared.send_level, max_send_percent);
  draw_level_slider(app.tr(TextKey::reverb_label), "##reverb", shared.reverb_level, max_reverb_percent);
  vertical_space(6.0f);
  draw_toggles(app, shared);
  vertical_space(8.0f);
  draw_devices_panel(app);
}

void draw_peer_title_row(App& app, const PeerCard& card) {
  const TextLook rtt_look{muted_text_colour, small_note_px};
  const float rtt_width = text_width(card.rtt_text, rtt_look);
  Row row(name_px);
  row.next(name_px);
  // The name may take half the available width, at least 40, leaving the rest for the id, the two
  // badges and the right-aligned round-trip time.
  styled_text(card.name, {default_text_colour(), name_px, true},
              std::max(ImGui::GetContentRegionAvail().x * 0.5f, 40.0f));
  row.next(small_note_px);
  small_note(card.id_text);
  row.next(badge_px);
  styled_text(app.tr(card.is_app ? TextKey::kind_app : TextKey::kind_browser),
              {card.is_app ? app_badge_colour : success_colour, badge_px, true});
  row.next(badge_px);
  styled_text(path_badge_text(card.is_direct), {card.is_direct ? accent_colour : warning_colour, badge_px, true});
  row.next_at_right(rtt_width, small_note_px);
  styled_text(card.rtt_text, rtt_look);
}

void draw_peer_card(App& app, PeerInfo& peer) {
  // The card is a snapshot taken once per frame; the slider starts from its volume, and a change
  // goes straight to the peer's atomic volume, seen by the card from the next frame on.
  const PeerCard card = read_peer_card(peer, app.language);
  const Card frame;
  draw_peer_title_row(app, card);
  level_bar(card.level);
  if (const auto volume = percent_slider("##volume", card.volume, max_volume_percent)) {
    peer.volume.store(*volume, std::memory_order_relaxed);
  }
  small_note(card.buffer_line);
}

void draw_participants_heading(App& app, std::size_t peer_count) {
  Row row(section_title_px);
  row.next(section_title_px);
  section_title(app.tr(TextKey::participants_title));
  row.next(section_title_px);
  styled_text(app.participant_count_text(peer_count), {muted_text_colour, section_title_px});
}

void draw_participants(App& app, SessionShared& shared) {
  // The vector holds shared references, so each peer stays alive while its card is drawn even if
  // the table drops it meanwhile.
  const auto peers = sorted_peers(shared);
  draw_participants_heading(app, peers.size());
  vertical_space(4.0f);
  // With no peers, a waiting message and the invite hint come first; the help text and log below
  // are drawn either way.
  if (peers.empty()) {
    vertical_space(8.0f);
    styled_text(app.tr(TextKey::waiting_for_others), {muted_text_colour});
    small_note(app.tr(TextKey::invite_hint));
  }
  // The cards, help text and log go in a child region so that they scroll on their own below the
  // header and controls.
  ImGui::BeginChild("##participants");
  for (const auto& peer : peers) {
    // Each card sits under its peer's id, so the "##volume" sliders of different cards do not
    // share one ImGui identifier.
    ImGui::PushID(static_cast<int>(peer->id));
    draw_peer_card(app, *peer);
    ImGui::PopID();
    vertical_space(2.0f);
  }
  vertical_space(6.0f);
  styled_text(app.tr(TextKey::stats_help), {muted_text_colour, badge_px});
  vertical_space(6.0f);
  draw_log_panel(app, shared);
  ImGui::EndChild();
}

}  // namespace

void draw_session_screen(App& app) {
  vertical_space(6.0f);
  const bool leave = draw_header(app);
  if (leave) app.leave();
  vertical_space(2.0f);
  separator(10.0f);
  // After leave() the session is gone, so the screen must stop before app.session is dereferenced
  // below; the separator above is still drawn for this frame.
  if (leave) return;
  SessionShared& shared = *app.session->shared;
  draw_invite_row(app);
  vertical_space(8.0f);
  draw_controls_card(app, shared);
  vertical_space(10.0f);
  draw_participants(app, shared);
}

}  // namespace ondara

// The connection screen, top to bottom as the user reads it.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <functional>

#include "gui/draw_app.h"
#include "gui/draw_widgets.h"

namespace ondara {
namespace {

// Used both for the slot reserved at the row's right end and for the list's own width, so the list
// fills that slot exactly.
constexpr float language_list_width = 104.0f;
constexpr float subtitle_px = 12.0f;
constexpr float join_text_px = 16.0f;
constexpr float join_height = 42.0f;
// ImGui clamps the radius to half the height, which gives the button fully rounded ends.
constexpr float pill_rounding = 999.0f;

// Choosing an entry sets app.language at once, so every tr() call after it, in this frame and
// later ones, reads the new language; each entry is named by language_name.
void draw_language_row(App& app) {
  Row row(frame_height());
  row.next_at_right(language_list_width, frame_height());
  ImGui::SetNextItemWidth(language_list_width);
  if (!ImGui::BeginCombo("##lang", language_name(app.language))) return;
  for (const Language language : all_languages) {
    const bool current = language == app.language;
    if (ImGui::Selectable(language_name(language), current)) app.language = language;
    if (current) ImGui::SetItemDefaultFocus();
  }
  ImGui::EndCombo();
}

// Shifts the cursor right by half the space left over, floored to a whole pixel: text 100 wide
// with 400 available starts 150 in. Text as wide as the space or wider starts at the left edge.
void centred_text(std::string_view text, const TextLook& look) {
  const float width = text_width(text, look);
  const float available = ImGui::GetContentRegionAvail().x;
  if (width < available) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + IM_FLOOR((available - width) * 0.5f));
  styled_text(text, look);
}

// A line of the two-column form: the label, vertically centred on the widget in the second column.
void grid_line(const char* label, float second_column_x, const std::function<void()>& widget) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Lowers the label by half the difference between the widget's height and the text size, so it
  // sits level with the widget's middle: a frame height of 26 and text of 16 give 5.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + IM_FLOOR((frame_height() - default_text_px) * 0.5f)));
  styled_text(label, {default_text_colour()});
  // The widget starts back at the line's top, so the line takes the widget's height and not that
  // of the lowered label.
  ImGui::SetCursorScreenPos(ImVec2(second_column_x, start.y));
  widget();
}

// The wider of the two labels in the current language plus the item spacing, so both widgets of a
// grid start at one x whichever label is longer.
float label_column_width(const char* first, const char* second) {
  const TextLook look{default_text_colour()};
  return std::max(text_width(first, look), text_width(second, look)) + ImGui::GetStyle().ItemSpacing.x;
}

void draw_identity_grid(App& app) {
  const float column_x =
      ImGui::GetCursorScreenPos().x + label_column_width(app.tr(TextKey::room_label), app.tr(TextKey::name_label));
  // Edits the field's string directly; join_config trims a copy later, so what is shown stays as
  // typed.
  grid_line(app.tr(TextKey::room_label), column_x, [&] { ImGui::InputText("##room", &app.room); });
  grid_line(app.tr(TextKey::name_label), column_x, [&] { ImGui::InputText("##name", &app.name); });
}

void draw_device_grid(App& app) {
  const char* system_default = app.tr(TextKey::system_default);
  const float column_x =
      ImGui::GetCursorScreenPos().x + label_column_width(app.tr(TextKey::input_label), app.tr(TextKey::output_label));
  // These pickers write the choices Join uses, not the pending choices of the Change devices
  // panel.
  grid_line(app.tr(TextKey::input_label), column_x,
            [&] { draw_device_picker("##in", app.input_devices, app.input_choice, system_default); });
  grid_line(app.tr(TextKey::output_label), column_x,
            [&] { draw_device_picker("##out", app.output_devices, app.output_choice, system_default); });
}

void draw_options_row(App& app) {
  ImGui::Checkbox(app.tr(TextKey::pcm16_option), &app.pcm16);
  const char* rescan = app.tr(TextKey::rescan_devices);
  // Where the option text leaves no room (it is long in Japanese), the button goes under it.
  if (ImGui::GetContentRegionMaxAbs().x - ImGui::GetItemRectMax().x > button_width(rescan) + 8.0f) ImGui::SameLine();
  if (ImGui::SmallButton(rescan)) app.rescan_devices();
}

void draw_form_card(App& app) {
  const Card card;
  section_title(app.tr(TextKey::connection_title));
  vertical_space(6.0f);
  draw_identity_grid(app);
  vertical_space(4.0f);
  small_note(app.server_line());
  vertical_space(10.0f);
  separator(6.0f);
  vertical_space(8.0f);
  section_title(app.tr(TextKey::devices_title));
  vertical_space(6.0f);
  draw_device_grid(app);
  vertical_space(6.0f);
  draw_options_row(app);
}

void draw_join_button(App& app) {
  // The pill rounding is pushed just around this button, so every other frame keeps the style's
  // rounding.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pill_rounding);
  const ImVec2 size(ImGui::GetContentRegionAvail().x, join_height);
  const bool clicked = coloured_button("##join", app.tr(TextKey::join_button), accent_colour, size, join_text_px);
  ImGui::PopStyleVar();
  // Join blocks until the devices are open; the session screen follows from the next frame on.
  if (clicked) app.join();
}

}  // namespace

void draw_connection_screen(App& app) {
  vertical_space(4.0f);
  draw_language_row(app);
  centred_text("Ondara", {default_text_colour(), title_px});
  centred_text(app.tr(TextKey::app_title), {muted_text_colour, subtitle_px});
  vertical_space(16.0f);
  draw_form_card(app);
  vertical_space(14.0f);
  draw_join_button(app);
  // Shown only while start_error is set: a failed Join sets it and a later successful Join clears
  // it.
  if (const auto error_line = app.start_error_line()) {
    vertical_space(8.0f);
    styled_text(*error_line, {error_text_colour});
  }
  vertical_space(8.0f);
  small_note(app.tr(TextKey::headphones_note));
}

}  // namespace ondara

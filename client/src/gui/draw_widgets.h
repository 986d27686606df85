// The visual vocabulary the screens share: colours, text styles, cards, rows, coloured buttons,
// level bars and percentage sliders, all on top of Dear ImGui. Every function here adds
// widgets to the current ImGui window, so it runs on the user-interface thread inside a frame.
// None of them keeps state between frames.
//
// Text given to these helpers is drawn as it stands (never read as a format string), so names,
// rooms and log lines that other people control are safe to pass.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ondara {

// Colours of the screens (RGBA).
inline constexpr ImU32 muted_text_colour = IM_COL32(110, 110, 115, 255);
inline constexpr ImU32 error_text_colour = IM_COL32(220, 80, 80, 255);
inline constexpr ImU32 accent_colour = IM_COL32(0, 113, 227, 255);
inline constexpr ImU32 danger_colour = IM_COL32(200, 60, 55, 255);
inline constexpr ImU32 success_colour = IM_COL32(52, 199, 89, 255);
inline constexpr ImU32 warning_colour = IM_COL32(200, 130, 40, 255);
inline constexpr ImU32 app_badge_colour = IM_COL32(120, 90, 220, 255);
inline constexpr ImU32 on_fill_text_colour = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 card_fill_colour = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 card_border_colour = IM_COL32(0, 0, 0, 18);

// Text sizes in points.
inline constexpr float default_text_px = 13.0f;
inline constexpr float title_px = 24.0f;    // the program name on the connection screen
inline constexpr float heading_px = 18.0f;  // ImGui has no heading style: egui's default heading size
inline constexpr float section_title_px = 12.5f;
inline constexpr float small_note_px = 11.0f;
inline constexpr float badge_px = 10.5f;

// The colour of ImGui's ordinary text.
ImU32 default_text_colour();

// How a piece of text looks.
struct TextLook {
  ImU32 colour;
  float size_px = default_text_px;
  bool strong = false;  // bold weight, drawn as a second copy one pixel to the right
};

// Width of `text` drawn with `look` (one line).
float text_width(std::string_view text, const TextLook& look);
// Height of `text` drawn with `look`, wrapped after `max_width` points.
float text_height(std::string_view text, const TextLook& look, float max_width);

// A text item that wraps at the right end of the available space, or after `max_width` points
// when that is positive.
void styled_text(std::string_view text, const TextLook& look, float max_width = 0.0f);
// Muted text at 11 points.
void small_note(std::string_view text);
// Strong muted text at 12.5 points.
void section_title(std::string_view text);

// Moves the layout down by `points`, on top of the usual item spacing.
void vertical_space(float points);

// A horizontal line across the available width, in the middle of a gap `spacing` high.
void separator(float spacing);

// An ordinary button showing `label` (emoji in it drawn as icons).
bool button(std::string_view label);

// A button filled with `fill` whose text is white. `size` 0 on an axis: fit the text.
bool coloured_button(std::string_view label, ImU32 fill, ImVec2 size = ImVec2(0.0f, 0.0f));
// The same with the text drawn strong at `text_px`; `label` is shown, `id` identifies it.
bool coloured_button(const char* id, std::string_view label, ImU32 fill, ImVec2 size, float text_px);

// A level bar `height` points high over the available width, filled to `fraction` (0..1).
void level_bar(float fraction, float height = 5.0f);

// A slider over 0..`max_percent` showing `per_mille` / 10 with "%", its track filled from the
// left up to the handle, as wide as slider_width of the available space. Returns the new
// per-mille value only in the frame the user changed it.
std::optional<std::uint32_t> percent_slider(const char* id, std::uint32_t per_mille, float max_percent);

// A tooltip with `hint` while the last item is hovered.
void hover_hint(std::string_view hint);

// A white card with a faint border, corner radius 14 and a margin of 12 inside, across the whole
// available width; everything added while it lives goes inside and the card grows to fit it.
class Card {
 public:
  Card();
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

 private:
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  float width_;
  float saved_content_max_x_;
  float saved_work_max_x_;
};

// One line of items of different heights, each centred vertically on the line. Place each
// item with `next` (or `next_at_right` for the items that hug the right end, added from the
// rightmost one leftwards) and then add it; the layout continues under the tallest one.
class Row {
 public:
  explicit Row(float height);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // Puts the cursor for the next item of `item_height` after the previous one.
  void next(float item_height);
  // Puts the cursor for an item `width` wide so that it ends where the right-hand items begin.
  void next_at_right(float width, float item_height);

 private:
  ImVec2 start_;
  float height_;
  float right_edge_;
  float left_end_ = 0.0f;  // where the items from the left end, once right-hand items begin
  bool first_ = true;
  bool right_begun_ = false;
};

// Height of a framed widget (button, field, drop-down) with default text.
float frame_height();
// Width of an ordinary button with `label`.
float button_width(std::string_view label);

}  // namespace ondara

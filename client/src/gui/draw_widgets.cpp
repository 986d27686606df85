/*
 * Draws the widgets the screens share on top of Dear ImGui: text at a chosen size and weight,
 * spacers, separators, filled buttons, level bars, a percent slider with a filled track, tooltips,
 * and the Card and Row layout scopes. Text helpers first pass the string through with_icon_glyphs
 * so emoji reach the atlas icons, then hold a TextSize for the scope so ImGui measures and draws
 * with the chosen chain and scale. Several widgets reserve space with a Dummy item and then paint
 * into the window draw list by hand. The slider and Card split the draw list into two channels so
 * that a background drawn after the content still ends up beneath it.
 */
#include "gui/draw_widgets.h"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/app.h"
#include "gui/fonts.h"
#include "gui/icon_glyphs.h"
#include "gui/style.h"

namespace ondara {
namespace {

// Gap between the card's edge and its content on every side: the left and top come from the
// constructor's cursor, the right from the narrowed work rectangle, and the bottom from the
// destructor.
constexpr float card_margin = 12.0f;
constexpr float card_rounding = 14.0f;
// ImGui's slider keeps its handle this far inside the frame (imgui_widgets.cpp, SliderBehavior).
constexpr float slider_grab_padding = 2.0f;

ImU32 shade(ImU32 colour, float factor) {
  ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
  c.x = std::clamp(c.x * factor, 0.0f, 1.0f);
  c.y = std::clamp(c.y * factor, 0.0f, 1.0f);
  c.z = std::clamp(c.z * factor, 0.0f, 1.0f);
  return ImGui::ColorConvertFloat4ToU32(c);
}

// Draws `text` at `pos` in the current font; a strong look adds a copy one pixel to the right,
// since ImGui's default font has no bold face.
void draw_text(ImDrawList& list, ImVec2 pos, std::string_view text, ImU32 colour, bool strong, float wrap_width) {
  // The view need not end in a null byte, so the end pointer is always passed explicitly.
  const char* begin = text.data();
  const char* end = begin + text.size();
  list.AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, colour, begin, end, wrap_width);
  if (strong) {
    list.AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(pos.x + 1.0f, pos.y), colour, begin, end, wrap_width);
  }
}

}  // namespace

ImU32 default_text_colour() { return ImGui::GetColorU32(ImGuiCol_Text); }

// The TextSize scope switches ImGui to the chain and scale for look.size_px and must stay alive
// until CalcTextSize has run. Emoji are replaced first so the icon widths are what gets measured.
// The strong copy sits one pixel to the right, which adds one pixel of width.
float text_width(std::string_view original, const TextLook& look) {
  const std::string text = with_icon_glyphs(original);
  const TextSize size(text, look.size_px);
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  return look.strong ? width + 1.0f : width;
}

// Wrapping is clamped to at least one point: ImGui wraps only at a positive width, so a zero or
// negative max_width would otherwise measure one unwrapped line.
float text_height(std::string_view original, const TextLook& look, float max_width) {
  const std::string text = with_icon_glyphs(original);
  const TextSize size(text, look.size_px);
  return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, std::max(max_width, 1.0f)).y;
}

void styled_text(std::string_view original, const TextLook& look, float max_width) {
  const std::string text = with_icon_glyphs(original);
  const TextSize size(text, look.size_px);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Wraps at the right end of the content region, measured from the cursor, and an enclosing Card
  // narrows that region; max_width can only narrow it further. E.g. cursor x 40 and region end 340
  // give 300, and a max_width of 200 makes it 200.
  float wrap_width = std::max(ImGui::GetContentRegionMaxAbs().x - pos.x, 1.0f);
  if (max_width > 0.0f) wrap_width = std::min(wrap_width, max_width);
  const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width);
  // The text takes its place as one item (wrapped, and spaced like ImGui's own text) and is drawn
  // by hand, so that the strong copy lines up with it.
  ImGui::Dummy(ImVec2(extent.x + (look.strong ? 1.0f : 0.0f), std::max(extent.y, look.size_px)));
  // Drawn at the position captured before Dummy moved the cursor, and within the TextSize scope,
  // because draw_text reads ImGui's current font and size.
  draw_text(*ImGui::GetWindowDrawList(), pos, text, look.colour, look.strong, wrap_width);
}

void small_note(std::string_view text) { styled_text(text, {muted_text_colour, small_note_px}); }

void section_title(std::string_view text) { styled_text(text, {muted_text_colour, section_title_px, true}); }

// Moves the cursor directly instead of adding an item, so no extra item spacing is added. Raising
// CursorMaxPos makes the window's content size include the gap, so a gap at the end still counts
// for scrolling and auto-fit.
void vertical_space(float points) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorPos.y += points;
  window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

void separator(float spacing) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(width, spacing));
  // Puts the line on a pixel centre so a one-pixel line covers a single row; e.g. pos.y 100.3 and
  // spacing 9 give floor(104.8) + 0.5 = 104.5.
  const float y = IM_FLOOR(pos.y + spacing * 0.5f) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
}

bool button(std::string_view label) { return ImGui::Button(with_icon_glyphs(label).c_str()); }

// Hover brightens the fill by 12% and press darkens it by 15%. All four pushed colours are popped
// right after the button so they do not reach later widgets.
bool coloured_button(std::string_view label, ImU32 fill, ImVec2 size) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(fill, 1.12f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(fill, 0.85f));
  ImGui::PushStyleColor(ImGuiCol_Text, on_fill_text_colour);
  const bool clicked = ImGui::Button(with_icon_glyphs(label).c_str(), size);
  ImGui::PopStyleColor(4);
  return clicked;
}

bool coloured_button(const char* id, std::string_view original, ImU32 fill, ImVec2 size, float text_px) {
  // The button comes first so that its rectangle is known; the label is then drawn over it, strong
  // and white at text_px.
  const bool clicked = coloured_button(id, fill, size);
  const std::string label = with_icon_glyphs(original);
  const TextSize text_size(label, text_px);
  const ImVec2 extent = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  // Centres the label in the item rectangle, with the strong pixel taken out of the width, floored
  // to whole pixels; e.g. a 100-wide button at x 0 with a 40-wide label gives floor((100 - 40 - 1)
  // / 2) = 29.
  const ImVec2 pos(IM_FLOOR((min.x + max.x - extent.x - 1.0f) * 0.5f), IM_FLOOR((min.y + max.y - extent.y) * 0.5f));
  draw_text(*ImGui::GetWindowDrawList(), pos, label, on_fill_text_colour, true, 0.0f);
  return clicked;
}

void level_bar(float fraction, float height) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList& list = *ImGui::GetWindowDrawList();
  const float rounding = height * 0.5f;
  list.AddRectFilled(pos, ImVec2(pos.x + width, pos.y + height), faint_stroke_colour, rounding);
  // Clamping makes fractions below 0 give an empty bar and above 1 a full one.
  const float filled = width * std::clamp(fraction, 0.0f, 1.0f);
  // A fill narrower than one pixel is left out; e.g. fraction 0.002 on a 300-wide bar gives 0.6
  // and draws no fill.
  if (filled >= 1.0f) list.AddRectFilled(pos, ImVec2(pos.x + filled, pos.y + height), selection_colour, rounding);
}

namespace {

// Where ImGui's slider puts the centre of its handle for `fraction` of the range.
float slider_handle_x(ImVec2 min, ImVec2 max, float fraction) {
  // Follows ImGui's float-slider geometry: the handle moves across the frame minus the padding at
  // both ends and its own width. E.g. a 200-wide frame with GrabMinSize 10 has usable 196 and puts
  // the centre at min.x + 7 for fraction 0 and at min.x + 193 for fraction 1.
  const float usable = (max.x - min.x) - slider_grab_padding * 2.0f;
  const float grab = std::min(ImGui::GetStyle().GrabMinSize, usable);
  return min.x + slider_grab_padding + grab * 0.5f + fraction * (usable - grab);
}

}  // namespace

std::optional<std::uint32_t> percent_slider(const char* id, std::uint32_t per_mille, float max_percent) {
  // The slider edits a percentage; it is turned back into per mille only when the slider reports a
  // change.
  float percent = per_mille_to_percent(per_mille);
  ImGui::SetNextItemWidth(slider_width(ImGui::GetContentRegionAvail().x));
  ImDrawList& list = *ImGui::GetWindowDrawList();
  // ImGui's slider has no filled track: the slider draws its handle and value on a transparent
  // frame in the upper layer, and the track with its filled part goes into the lower layer once
  // the slider has taken this frame's input.
  ImDrawListSplitter layers;
  layers.Split(&list, 2);
  layers.SetCurrentChannel(&list, 1);
  for (const ImGuiCol frame : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive}) {
    // All three frame states are made transparent so the track painted into channel 0 shows
    // through.
    ImGui::PushStyleColor(frame, IM_COL32(0, 0, 0, 0));
  }
  // AlwaysClamp also keeps values typed into the slider within 0..max_percent.
  const bool changed = ImGui::SliderFloat(id, &percent, 0.0f, max_percent, "%.0f%%", ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleColor(3);
  // Read after the slider so hover and press reflect this frame's input; the track takes the
  // colour the frame itself would have had.
  const ImGuiCol track = ImGui::IsItemActive()    ? ImGuiCol_FrameBgActive
                         : ImGui::IsItemHovered() ? ImGuiCol_FrameBgHovered
                                                  : ImGuiCol_FrameBg;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const float rounding = ImGui::GetStyle().FrameRounding;
  layers.SetCurrentChannel(&list, 0);
  list.AddRectFilled(min, max, ImGui::GetColorU32(track), rounding);
  // A max_percent of zero or less would divide by zero, so the handle is then taken to sit at the
  // left end.
  const float handle_x = slider_handle_x(min, max, max_percent > 0.0f ? percent / max_percent : 0.0f);
  // Only the left corners are rounded, so the fill ends square at the handle centre, hidden under
  // the handle.
  list.AddRectFilled(min, ImVec2(handle_x, max.y), selection_colour, rounding, ImDrawFlags_RoundCornersLeft);
  // Merging emits channel 0 before channel 1, so the track lies beneath the slider's handle and
  // value text.
  layers.Merge(&list);
  if (!changed) return std::nullopt;
  return percent_to_per_mille(percent, max_percent);
}

void hover_hint(std::string_view hint) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  // Wraps the tooltip at 30 times the font size, e.g. 390 pixels with a 13-pixel font.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextUnformatted(hint.data(), hint.data() + hint.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Captures the cursor and the available width as the card's outer box and saves both right edges
// for the destructor to restore. Content goes into channel 1 so the destructor can paint the
// background into channel 0 once the height is known.
Card::Card()
    : start_(ImGui::GetCursorScreenPos()),
      width_(ImGui::GetContentRegionAvail().x),
      saved_content_max_x_(ImGui::GetCurrentWindow()->ContentRegionRect.Max.x),
      saved_work_max_x_(ImGui::GetCurrentWindow()->WorkRect.Max.x) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  splitter_.Split(window->DrawList, 2);
  splitter_.SetCurrentChannel(window->DrawList, 1);
  // Narrowing the window's content region for the card's lifetime makes every "available width"
  // (full-width bars, wrapping, right alignment) end at the card's inner margin.
  const float inner_right = start_.x + width_ - card_margin;
  window->ContentRegionRect.Max.x = inner_right;
  window->WorkRect.Max.x = inner_right;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + card_margin, start_.y + card_margin));
  // The group makes all the content one item, whose rectangle the destructor reads.
  ImGui::BeginGroup();
}

// Must run with the same window current as the constructor, since it restores that window's
// rectangles and merges its draw list. The group's bottom plus the margin gives the card's bottom;
// e.g. start y 100 with content ending at 260 gives a card from 100 to 272.
Card::~Card() {
  ImGui::EndGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->ContentRegionRect.Max.x = saved_content_max_x_;
  window->WorkRect.Max.x = saved_work_max_x_;
  const ImVec2 end(start_.x + width_, ImGui::GetItemRectMax().y + card_margin);
  splitter_.SetCurrentChannel(window->DrawList, 0);
  window->DrawList->AddRectFilled(start_, end, card_fill_colour, card_rounding);
  window->DrawList->AddRect(start_, end, card_border_colour, card_rounding, 0, 1.0f);
  splitter_.Merge(window->DrawList);
  // The cursor returns to the card's top and one Dummy the card's full size is submitted, so
  // layout continues below the card and its bottom margin.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, end.y - start_.y));
}

// The right end of the content region is read once; next_at_right moves right_edge_ leftwards as
// it places items.
Row::Row(float height)
    : start_(ImGui::GetCursorScreenPos()), height_(height), right_edge_(ImGui::GetContentRegionMaxAbs().x) {}

Row::~Row() {
  // Rewinds to the row's start and submits a Dummy of the full row height, so the layout continues
  // from the row's top plus its height rather than from wherever the last item left the cursor.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(0.0f, height_));
}

// The first item starts at the row's left edge; later items take the x that SameLine gives, just
// after the previous item plus spacing. Each item is centred vertically; e.g. a row 30 high at y
// 100 puts an item 20 high at y 105.
void Row::next(float item_height) {
  float x = start_.x;
  if (!first_) {
    ImGui::SameLine();
    x = ImGui::GetCursorScreenPos().x;
  }
  first_ = false;
  ImGui::SetCursorScreenPos(ImVec2(x, IM_FLOOR(start_.y + (height_ - item_height) * 0.5f)));
}

// Each right-hand item ends at right_edge_, which then moves to its left edge minus item spacing;
// e.g. edge 500, width 80 and spacing 8 put the item at 420 and the next edge at 412. The first
// right-hand item after left-hand ones records where those end, and no right-hand item starts left
// of that point.
void Row::next_at_right(float width, float item_height) {
  float x = right_edge_ - width;
  if (!first_) {
    ImGui::SameLine();
    if (!right_begun_) left_end_ = ImGui::GetCursorScreenPos().x;
    x = std::max(x, left_end_);
  }
  first_ = false;
  right_begun_ = true;
  right_edge_ = x - ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorScreenPos(ImVec2(x, IM_FLOOR(start_.y + (height_ - item_height) * 0.5f)));
}

float frame_height() { return ImGui::GetFrameHeight(); }

float button_width(std::string_view original) {
  const std::string label = with_icon_glyphs(original);
  // FindRenderedTextEnd stops at a "##" marker, so only the visible part is measured. No TextSize
  // is held, so this measures in the current font.
  const char* end = ImGui::FindRenderedTextEnd(label.data(), label.data() + label.size());
  return ImGui::CalcTextSize(label.data(), end).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace ondara

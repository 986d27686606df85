#include "gui/style.h"

namespace ondara {

void install_style(ImGuiStyle& style) {
  ImGui::StyleColorsLight(&style);
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(panel_colour);
  colours[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(selection_colour);
  // Header is only the selected state of list entries here: the collapsible panels are drawn
  // without a frame, and hovering keeps the light theme's own highlight.
  colours[ImGuiCol_Header] = ImGui::ColorConvertU32ToFloat4(selection_colour);
  colours[ImGuiCol_Separator] = ImGui::ColorConvertU32ToFloat4(faint_stroke_colour);
  colours[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(faint_stroke_colour);

  // The light theme fills fields and drop-downs white, as the cards are: the faint stroke keeps
  // their frames visible.
  style.FrameBorderSize = 1.0f;
  style.FrameRounding = widget_rounding;
  style.GrabRounding = widget_rounding;
  style.PopupRounding = widget_rounding;
  style.TabRounding = widget_rounding;
  style.ItemSpacing = ImVec2(8.0f, 8.0f);
  style.FramePadding = ImVec2(14.0f, 7.0f);
}

}  // namespace ondara

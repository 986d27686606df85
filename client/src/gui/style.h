// The window's one look: Dear ImGui's light theme with Ondara's panel colour, selection colour,
// faint separators and frames, rounded widgets and roomy spacing. Installed once before the
// first frame and never changed afterwards. User-interface thread.
#pragma once

#include <imgui.h>

namespace ondara {

// Colour of the window's background panel (opaque RGB 251, 251, 253).
inline constexpr ImU32 panel_colour = IM_COL32(251, 251, 253, 255);
// Colour of selections: selected text, the selected entry of a list, the filled part of a
// slider's track (RGB 0, 113, 227).
inline constexpr ImU32 selection_colour = IM_COL32(0, 113, 227, 255);
// Stroke of separators and of non-interactive frames: black at alpha 20 of 255, 1 point wide.
inline constexpr ImU32 faint_stroke_colour = IM_COL32(0, 0, 0, 20);
// Corner radius of every widget frame and grab, in every state.
inline constexpr float widget_rounding = 9.0f;

// Fills `style` with the light theme and the changes above: item spacing 8 × 8, padding inside
// buttons (and every other framed widget, which ImGui pads alike) 14 × 7.
void install_style(ImGuiStyle& style);

}  // namespace ondara

// Glyphs for the few symbols of the UI texts that no built-in font holds: 🎧, 🔗, 🔇, 🔊 (which
// lie beyond U+FFFF, where Dear ImGui 1.86 cannot address a glyph at all) and ↺. They are drawn
// into the font atlas as small monochrome pictures, so they take the colour of the text around
// them, and the emoji are drawn through stand-in characters of the Private Use Area.
//
// User-interface thread; with_icon_glyphs is pure and may run anywhere.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

namespace ondara {

// Reserves a glyph of every icon in `font`, `size_px` high. Before ImFontAtlas::Build.
void reserve_icon_glyphs(ImFontAtlas& atlas, ImFont& font, float size_px);

// Draws the reserved glyphs into the built atlas (its 8-bit pixels). After ImFontAtlas::Build,
// before the texture is handed to the renderer and before ClearInputData.
void draw_icon_glyphs(ImFontAtlas& atlas);

// `text` with each of 🎧 🔗 🔇 🔊 replaced by its stand-in character; every other byte unchanged.
std::string with_icon_glyphs(std::string_view text);

}  // namespace ondara

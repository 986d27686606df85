// The window's fonts. Dear ImGui has one default font of its own (ProggyClean); behind it Noto
// Sans JP ("notojp") and then Noto Sans KR ("notokr") are merged, so a character is drawn from
// the first of the three that has it: Latin letters, digits and Latin-1 symbols from ImGui's
// font, kana, kanji and most symbols from Noto Sans JP, Hangul from Noto Sans KR. Both Noto
// files are built into the program; no font is read from disk.
//
// ImGui keeps no "families": one chain (default font + notojp + notokr) is built per pixel size
// the screens use. The body chain holds the common Japanese and Korean ranges in full; the other
// sizes hold only Latin-1 and the characters of the UI texts, so the atlas stays around ten MB
// and builds in a few hundred ms. Text with a character a sized chain lacks (a Japanese room name
// in the heading, say) is drawn with the body chain scaled to that size instead. The few symbols
// of the UI texts that no font holds are drawn into the atlas by icon_glyphs.h.
//
// Everything here runs on the user-interface thread, with the ImGui context current.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace ondara {

// The two font files as built into the program (Noto Sans JP and Noto Sans KR, weight 100).
std::span<const unsigned char> noto_sans_jp_data();
std::span<const unsigned char> noto_sans_kr_data();

// The chains of the atlas, in the order install_fonts adds them (the value is the index in
// ImFontAtlas::Fonts). ImGui's default font is monospaced, so the monospace chain is the body
// chain itself rather than a second copy of the whole Japanese and Korean atlas.
enum class FontChain : int { body = 0, small = 1, large = 2, heading = 3, title = 4, monospace = body };

// Pixel size each chain is rasterised at.
float chain_size_px(FontChain chain);

// Adds the four chains to `atlas` (the first one becomes ImGui's default font) and builds it.
// The font data stays owned by the program. Once, before the first frame.
void install_fonts(ImFontAtlas& atlas);

// The chain's font in the current context's atlas. Inside or outside a frame.
ImFont* chain_font(FontChain chain);

// Which chain draws `text` at `size_px` best: among the chains that hold every character of the
// text, the one whose size is nearest; the body chain when none holds them all. Pure given the
// built atlas.
FontChain chain_for(std::string_view text, float size_px);

// While it lives, ImGui draws text at `size_px` with the chain chain_for(text, size_px) picks
// (that chain scaled by size_px / its own size). For text items only; nest freely.
class TextSize {
 public:
  TextSize(std::string_view text, float size_px);
  ~TextSize();
  TextSize(const TextSize&) = delete;
  TextSize& operator=(const TextSize&) = delete;

 private:
  ImFont* font_;
  float saved_scale_;
};

}  // namespace ondara

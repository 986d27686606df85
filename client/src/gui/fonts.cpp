#include "gui/fonts.h"

#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "gui/icon_glyphs.h"
#include "gui/ui_text.h"

extern "C" {
extern const unsigned char ondara_font_noto_jp[];
extern const unsigned char ondara_font_noto_jp_end[];
extern const unsigned char ondara_font_noto_kr[];
extern const unsigned char ondara_font_noto_kr_end[];
}

namespace ondara {
namespace {

constexpr std::array<float, 5> chain_sizes_px{13.0f, 11.0f, 16.0f, 18.0f, 24.0f};

// Symbol blocks a name may use beyond the Japanese and Korean ranges: punctuation, arrows,
// shapes, dingbats (♪, ★, ✓ …). Codepoints the Noto fonts lack are skipped by the builder.
constexpr ImWchar symbol_ranges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2500, 0x27BF, 0};

// Every character of every UI text in every language, the language names and Latin-1.
ImVector<ImWchar> ui_text_ranges(ImFontAtlas& atlas) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  for (const Language language : all_languages) {
    builder.AddText(language_name(language));
    for (const char* entry : ui_text(language)) builder.AddText(entry);
  }
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return ranges;
}

ImVector<ImWchar> body_ranges(ImFontAtlas& atlas) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(atlas.GetGlyphRangesJapanese());
  builder.AddRanges(atlas.GetGlyphRangesKorean());
  builder.AddRanges(symbol_ranges);
  for (const Language language : all_languages) {
    for (const char* entry : ui_text(language)) builder.AddText(entry);
  }
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return ranges;
}

// ImGui sizes a font by its ascent-to-descent height; the Noto fonts reach far above and below
// their em square, so they are sized up until the em square is `size_px` high and a kanji
// stands about as tall as the line of Latin text around it.
float em_sized(std::span<const unsigned char> file, float size_px) {
  stbtt_fontinfo info;
  if (stbtt_InitFont(&info, file.data(), stbtt_GetFontOffsetForIndex(file.data(), 0)) == 0) return size_px;
  return size_px * stbtt_ScaleForMappingEmToPixels(&info, 1.0f) / stbtt_ScaleForPixelHeight(&info, 1.0f);
}

// ImGui's default font at `size_px`, then notojp and notokr merged into it.
void add_chain(ImFontAtlas& atlas, float size_px, const ImWchar* cjk_ranges) {
  ImFontConfig base;
  base.SizePixels = size_px;
  base.OversampleH = 1;
  base.OversampleV = 1;
  base.PixelSnapH = true;
  ImFont* font = atlas.AddFontDefault(&base);
  reserve_icon_glyphs(atlas, *font, size_px);

  const std::span<const unsigned char> files[] = {noto_sans_jp_data(), noto_sans_kr_data()};
  const char* keys[] = {"notojp", "notokr"};
  for (std::size_t i = 0; i < 2; ++i) {
    ImFontConfig merged;
    merged.MergeMode = true;
    merged.FontDataOwnedByAtlas = false;
    merged.FontNo = 0;
    merged.OversampleH = 1;
    merged.OversampleV = 1;
    merged.PixelSnapH = true;
    ImFormatString(merged.Name, IM_ARRAYSIZE(merged.Name), "%s, %.0fpx", keys[i], size_px);
    // The atlas only reads the data, which lives in the program image for the whole run.
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(files[i].data()), static_cast<int>(files[i].size()),
                               em_sized(files[i], size_px), &merged, cjk_ranges);
  }
}

}  // namespace

std::span<const unsigned char> noto_sans_jp_data() {
  return {ondara_font_noto_jp, static_cast<std::size_t>(ondara_font_noto_jp_end - ondara_font_noto_jp)};
}

std::span<const unsigned char> noto_sans_kr_data() {
  return {ondara_font_noto_kr, static_cast<std::size_t>(ondara_font_noto_kr_end - ondara_font_noto_kr)};
}

float chain_size_px(FontChain chain) { return chain_sizes_px[static_cast<std::size_t>(chain)]; }

void install_fonts(ImFontAtlas& atlas) {
  atlas.Clear();
  // A 2048-wide atlas whose height is not rounded up to a power of two keeps the texture small.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  const ImVector<ImWchar> full = body_ranges(atlas);
  const ImVector<ImWchar> ui_only = ui_text_ranges(atlas);
  add_chain(atlas, chain_size_px(FontChain::body), full.Data);
  add_chain(atlas, chain_size_px(FontChain::small), ui_only.Data);
  add_chain(atlas, chain_size_px(FontChain::large), ui_only.Data);
  add_chain(atlas, chain_size_px(FontChain::heading), ui_only.Data);
  add_chain(atlas, chain_size_px(FontChain::title), ui_only.Data);
  atlas.Build();
  draw_icon_glyphs(atlas);
  // The glyph ranges die with this function; nothing may rebuild from them later.
  atlas.ClearInputData();
}

ImFont* chain_font(FontChain chain) { return ImGui::GetIO().Fonts->Fonts[static_cast<int>(chain)]; }

namespace {

// Characters that not even the body chain holds are drawn as the fallback glyph by any chain,
// so they do not count against a sized one.
bool holds_every_character(const ImFont& font, const ImFont& body, std::string_view text) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned int codepoint = 0;
    at += ImTextCharFromUtf8(&codepoint, at, end);
    const auto c = static_cast<ImWchar>(codepoint);
    if (codepoint < 0x20 || body.FindGlyphNoFallback(c) == nullptr) continue;
    if (font.FindGlyphNoFallback(c) == nullptr) return false;
  }
  return true;
}

}  // namespace

FontChain chain_for(std::string_view text, float size_px) {
  const ImFont& body = *chain_font(FontChain::body);
  FontChain best = FontChain::body;
  float best_distance = INFINITY;
  for (const FontChain chain :
       {FontChain::body, FontChain::small, FontChain::large, FontChain::heading, FontChain::title}) {
    const float distance = std::fabs(chain_size_px(chain) - size_px);
    if (distance < best_distance && holds_every_character(*chain_font(chain), body, text)) {
      best = chain;
      best_distance = distance;
    }
  }
  return best;
}

TextSize::TextSize(std::string_view text, float size_px)
    : font_(chain_font(chain_for(text, size_px))), saved_scale_(font_->Scale) {
  // PushFont reads the scale once to size the current text; it is put back before PopFont so
  // that the font outside this scope keeps its own size.
  font_->Scale = size_px / font_->FontSize;
  ImGui::PushFont(font_);
}

TextSize::~TextSize() {
  font_->Scale = saved_scale_;
  ImGui::PopFont();
}

}  // namespace ondara

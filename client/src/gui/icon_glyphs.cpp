/*
 * Draws a few icons that the atlas fonts lack straight into the font atlas texture. Each icon is a
 * test that says whether a point of a 16 × 16 grid lies inside the picture. reserve_icon_glyphs
 * asks the atlas for one square glyph per icon in a font before the build. draw_icon_glyphs fills
 * those squares with antialiased alpha after the build. with_icon_glyphs rewrites emoji in UTF-8
 * text into those glyphs' codepoints so ImGui finds them, which only draws the icons once the
 * steps before it have run.
 */
#include "gui/icon_glyphs.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ondara {
namespace {

// Pictures are designed on a 16 × 16 grid, y downwards, and tested point by point.
struct Point {
  float x;
  float y;
};

// Projects p onto the segment and clamps the parameter to 0..1, so points beyond an end measure to
// that endpoint; a zero-length segment measures to a. E.g. a (0,0), b (4,0), p (6,3): t 1.5 clamps
// to 1, giving hypot(2, 3) ≈ 3.61.
float distance_to_segment(Point p, Point a, Point b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float length_sq = dx * dx + dy * dy;
  const float t = length_sq > 0.0f ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length_sq, 0.0f, 1.0f) : 0.0f;
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

bool in_stroke(Point p, Point a, Point b, float width) { return distance_to_segment(p, a, b) <= width * 0.5f; }

// The outline of a stadium around segment a–b.
bool in_link(Point p, Point a, Point b, float radius, float width) {
  // Only a band `width` thick at distance `radius` counts, so the stadium is an outline with an
  // empty inside.
  return std::fabs(distance_to_segment(p, a, b) - radius) <= width * 0.5f;
}

// An arc of the circle around `centre`, between two screen angles in degrees (clockwise from +x).
bool in_arc(Point p, Point centre, float radius, float width, float from_deg, float to_deg) {
  const float dx = p.x - centre.x;
  const float dy = p.y - centre.y;
  // A ring test first. atan2 then gives -180..180, and with y downwards angles grow clockwise. An
  // angle below from_deg is lifted by 360 once, so ranges may start negative or end past 180. With
  // -100..200, -170 becomes 190 and passes, while -120 becomes 240 and falls in the gap.
  if (std::fabs(std::hypot(dx, dy) - radius) > width * 0.5f) return false;
  float angle = std::atan2(dy, dx) * 180.0f / std::numbers::pi_v<float>;
  if (angle < from_deg) angle += 360.0f;
  return angle <= to_deg;
}

// Inside a convex polygon given clockwise (on screen).
template <std::size_t n>
bool in_polygon(Point p, const std::array<Point, n>& corners) {
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = corners[i];
    const Point b = corners[(i + 1) % n];
    // For corners clockwise on screen, the cross product of each edge with the vector to p is
    // non-negative on the inner side; any negative value rejects, and points on an edge count as
    // inside.
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0.0f) return false;
  }
  return true;
}

bool headphones(Point p) {
  // With y downwards, 180..360 is the upper half of the circle, the headband.
  return in_arc(p, {8.0f, 9.0f}, 6.0f, 1.6f, 180.0f, 360.0f) || in_stroke(p, {3.0f, 9.5f}, {3.0f, 13.0f}, 3.6f) ||
         in_stroke(p, {13.0f, 9.5f}, {13.0f, 13.0f}, 3.6f);
}

bool link(Point p) {
  return in_link(p, {3.6f, 12.4f}, {7.4f, 8.6f}, 2.5f, 1.5f) || in_link(p, {8.6f, 7.4f}, {12.4f, 3.6f}, 2.5f, 1.5f);
}

bool speaker(Point p) {
  return in_polygon(p, std::array<Point, 4>{{{1.5f, 6.0f}, {5.0f, 6.0f}, {5.0f, 10.0f}, {1.5f, 10.0f}}}) ||
         in_polygon(p, std::array<Point, 4>{{{4.5f, 6.0f}, {9.0f, 2.5f}, {9.0f, 13.5f}, {4.5f, 10.0f}}});
}

bool speaker_loud(Point p) {
  return speaker(p) || in_arc(p, {9.0f, 8.0f}, 3.0f, 1.4f, -50.0f, 50.0f) ||
         in_arc(p, {9.0f, 8.0f}, 5.8f, 1.4f, -50.0f, 50.0f);
}

bool speaker_muted(Point p) {
  return speaker(p) || in_stroke(p, {11.0f, 5.5f}, {15.0f, 10.5f}, 1.4f) ||
         in_stroke(p, {11.0f, 10.5f}, {15.0f, 5.5f}, 1.4f);
}

// ↺: an open circle, gap at the upper left, with the head at its top end pointing left.
bool anticlockwise_arrow(Point p) {
  return in_arc(p, {8.0f, 8.5f}, 5.2f, 1.5f, -100.0f, 200.0f) ||
         in_polygon(p, std::array<Point, 3>{{{7.6f, 0.9f}, {7.9f, 6.3f}, {3.9f, 3.7f}}});
}

struct Icon {
  ImWchar codepoint;
  const char* emoji_utf8;  // the emoji it stands for, or null for a character drawn as itself
  // The picture's test, called with grid coordinates.
  bool (*covers)(Point);
};

// Stand-ins from the start of the Private Use Area.
constexpr std::array<Icon, 5> icons{{
    {0xE000, "\xF0\x9F\x8E\xA7", headphones},     // 🎧
    {0xE001, "\xF0\x9F\x94\x97", link},           // 🔗
    {0xE002, "\xF0\x9F\x94\x87", speaker_muted},  // 🔇
    {0xE003, "\xF0\x9F\x94\x8A", speaker_loud},   // 🔊
    {0x21BA, nullptr, anticlockwise_arrow},       // ↺
}};

// 4 × 4 samples give 17 coverage levels, from 0 to 16.
constexpr int samples_per_axis = 4;

const Icon* icon_of(ImWchar codepoint) {
  for (const Icon& icon : icons) {
    if (icon.codepoint == codepoint) return &icon;
  }
  return nullptr;
}

// Coverage of each pixel, from 4 × 4 samples, as 8-bit alpha.
void rasterise(const Icon& icon, const ImFontAtlasCustomRect& rect, ImFontAtlas& atlas) {
  // Pixels map to the 16-unit grid by the rect's height; the reserved rects are square, so one
  // scale serves both axes. E.g. a 12-pixel side gives 1.333, and pixel 0's first sample lies at
  // 0.125 × 1.333 ≈ 0.167.
  const float scale = 16.0f / static_cast<float>(rect.Height);
  for (int y = 0; y < rect.Height; ++y) {
    for (int x = 0; x < rect.Width; ++x) {
      int covered = 0;
      for (int sy = 0; sy < samples_per_axis; ++sy) {
        for (int sx = 0; sx < samples_per_axis; ++sx) {
          const Point p{(static_cast<float>(x) + (sx + 0.5f) / samples_per_axis) * scale,
                        (static_cast<float>(y) + (sy + 0.5f) / samples_per_axis) * scale};
          if (icon.covers(p)) ++covered;
        }
      }
      // Writes into the built 8-bit alpha texture at the rect's packed position, one texture width
      // per row.
      const int index = (rect.Y + y) * atlas.TexWidth + rect.X + x;
      // Integer scaling of the sample count to 0..255: 16 samples give 255, 8 give 127.
      atlas.TexPixelsAlpha8[index] = static_cast<unsigned char>(covered * 255 / (samples_per_axis * samples_per_axis));
    }
  }
}

}  // namespace

void reserve_icon_glyphs(ImFontAtlas& atlas, ImFont& font, float size_px) {
  // The square is 90% of the font size and at least one pixel, centred vertically in the line,
  // with an advance one pixel wider than the glyph. E.g. 13 px gives side lround(11.7) = 12 and
  // top floor(0.5) = 0.
  const int side = std::max(1, static_cast<int>(std::lround(size_px * 0.9f)));
  const float top = std::floor((size_px - static_cast<float>(side)) * 0.5f);
  for (const Icon& icon : icons) {
    atlas.AddCustomRectFontGlyph(&font, icon.codepoint, side, side, static_cast<float>(side + 1), ImVec2(0.0f, top));
  }
}

void draw_icon_glyphs(ImFontAtlas& atlas) {
  // Without a built alpha texture there is nothing to draw into.
  if (atlas.TexPixelsAlpha8 == nullptr) return;
  for (int i = 0; i < atlas.CustomRects.Size; ++i) {
    const ImFontAtlasCustomRect& rect = atlas.CustomRects[i];
    // Unpacked rects have no place in the texture. Rects without an icon or a font are left alone.
    if (!rect.IsPacked()) continue;
    if (const Icon* icon = icon_of(static_cast<ImWchar>(rect.GlyphID)); icon != nullptr && rect.Font != nullptr) {
      rasterise(*icon, rect, atlas);
    }
  }
}

std::string with_icon_glyphs(std::string_view text) {
  // Works on a new string and leaves the argument as it is.
  std::string result(text);
  for (const Icon& icon : icons) {
    // Icons without an emoji are characters the text already carries.
    if (icon.emoji_utf8 == nullptr) continue;
    const std::string_view emoji(icon.emoji_utf8);
    char buffer[5] = {};
    const std::string_view stand_in(ImTextCharToUtf8(buffer, icon.codepoint));
    // Each emoji is replaced by the UTF-8 form of its icon's codepoint. The next search starts
    // after the inserted text, so that text is never scanned again.
    for (std::size_t at = result.find(emoji); at != std::string::npos; at = result.find(emoji, at + stand_in.size())) {
      result.replace(at, emoji.size(), stand_in);
    }
  }
  return result;
}

}  // namespace ondara

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rgba_image.hpp"
#include "platform/font.hpp"
#include "platform/paths.hpp"

namespace zelquin::badge {

struct Rgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

inline constexpr uint32_t kBadgeSize = 32;
inline constexpr Rgb kBadgeColour{0xE5, 0x3E, 0x3E};
inline constexpr Rgb kTextColour{0xFF, 0xFF, 0xFF};

// 3 x 5 digits, top row first; in each row bit 4 is the left column, 1 the right. Index 10 is '+'.
inline constexpr std::array<std::array<uint8_t, 5>, 11> BADGE_DIGIT_GLYPHS{{
    {0x07, 0x05, 0x05, 0x05, 0x07},
    {0x02, 0x06, 0x02, 0x02, 0x07},
    {0x07, 0x01, 0x07, 0x04, 0x07},
    {0x07, 0x01, 0x07, 0x01, 0x07},
    {0x05, 0x05, 0x07, 0x01, 0x01},
    {0x07, 0x04, 0x07, 0x01, 0x07},
    {0x07, 0x04, 0x07, 0x05, 0x07},
    {0x07, 0x01, 0x01, 0x01, 0x01},
    {0x07, 0x05, 0x07, 0x05, 0x07},
    {0x07, 0x05, 0x07, 0x01, 0x07},
    {0x00, 0x02, 0x07, 0x02, 0x00},
}};

// The count as the badge shows it: decimal up to 99, "99+" from 100 on.
std::string badge_text(uint32_t count);

// Blends one pixel of a 32 x 32 image; pixels outside the image and alpha 0 are ignored.
void blend_pixel(RgbaImage& image, int x, int y, Rgb colour, uint8_t alpha);

// Puts one rasterised glyph pixel (coverage 0..1 at a fractional target) into the badge as white.
void draw_badge_glyph_pixel(RgbaImage& image, float x, float y, float coverage);

// The 32 x 32 badge for a count, drawn with `font` when given and the digit bitmaps otherwise; none for 0.
std::optional<RgbaImage> render_badge(uint32_t count, const platform::OutlineFont* font);

// The icon with a scaled badge in its bottom-right corner; none for count 0 or an empty icon.
std::optional<RgbaImage> compose_badge_icon(const RgbaImage& icon, uint32_t count,
                                            const platform::OutlineFont* font);

// Where the badge font files are looked for first: Fonts under $WINDIR (when valid UTF-8) or C:\Windows.
std::vector<std::filesystem::path> badge_font_candidates(const platform::EnvReader& env);

// The badge font, loaded once per process on first use (never retried): the first candidate file under
// $WINDIR/Fonts that parses, else fontconfig's choice for the same families; none when nothing loads.
const platform::OutlineFont* badge_font();

}  // namespace zelquin::badge

/*
 * Draws a 32 x 32 red notification disc showing a count and shrinks it into the bottom-right
 * corner of an icon. render_badge starts from a fully transparent image, paints the anti-aliased
 * disc, then draws the text with an outline font when one is given, or with the 3 x 5 digit
 * bitmaps otherwise. Every write goes through blend_pixel, which clips to the image.
 * compose_badge_icon box-filters that badge down to the icon's scale and blends it over a copy of
 * the icon. badge_font loads its font once per process, trying files under the Windows folder
 * first and fontconfig matches after.
 */
#include "badge/badge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "platform/paths.hpp"

namespace zelquin::badge {
namespace {

// The constants are 32-bit floats; their bit patterns pin them down exactly.
constexpr float kCentre = 15.5f;
constexpr float kOpaqueRadius = 11.5f;
constexpr float kEdgeRadius = 12.5f;
constexpr float kInitialTextSize = 17.757143f;
constexpr float kMaxTextWidth = 18.874722f;
constexpr float kIconScale = 0.62f;
// These fail the build if a literal ever rounds to a different float than the pinned bit pattern.
static_assert(std::bit_cast<uint32_t>(kInitialTextSize) == 0x418E0EA1);
static_assert(std::bit_cast<uint32_t>(kMaxTextWidth) == 0x4196FF6E);
static_assert(std::bit_cast<uint32_t>(kIconScale) == 0x3F1EB852);
constexpr int kMaxReductions = 6;
// Bytes per badge row: 32 pixels of 4 RGBA bytes, so 128.
constexpr size_t kStride = kBadgeSize * 4;

RgbaImage blank_badge() {
  // All zeros is transparent black, so any pixel the disc and text never touch keeps alpha 0.
  return RgbaImage{kBadgeSize, kBadgeSize, std::vector<uint8_t>(kBadgeSize * kStride, 0)};
}

// The general blend: source over destination with integer arithmetic.
void blend_into(uint8_t* pixel, Rgb colour, uint8_t alpha) {
  // Full alpha copies the colour outright and makes the pixel opaque, skipping the division.
  if (alpha == 255) {
    pixel[0] = colour.red;
    pixel[1] = colour.green;
    pixel[2] = colour.blue;
    pixel[3] = 255;
    return;
  }
  const uint8_t source[3] = {colour.red, colour.green, colour.blue};
  for (int channel = 0; channel < 3; ++channel) {
    // Integer division truncates. For example, source 255 at alpha 51 over 100 gives (255*51 +
    // 100*204)/255 = 131, and the new alpha is 51 + 204*128/255 = 153.
    pixel[channel] = static_cast<uint8_t>((source[channel] * alpha + pixel[channel] * (255 - alpha)) / 255);
  }
  pixel[3] = static_cast<uint8_t>(std::min(255, alpha + (255 - alpha) * pixel[3] / 255));
}

void draw_disc(RgbaImage& image) {
  for (int y = 0; y < static_cast<int>(kBadgeSize); ++y) {
    for (int x = 0; x < static_cast<int>(kBadgeSize); ++x) {
      const float dx = static_cast<float>(x) - kCentre;
      const float dy = static_cast<float>(y) - kCentre;
      const float distance = std::sqrt(dx * dx + dy * dy);
      uint8_t alpha = 0;
      // Up to 11.5 pixels from the centre the disc is opaque; up to 12.5 alpha falls linearly. At
      // (27, 15) the distance is about 11.511, so (12.5 - d)*255 truncates to 252. Farther out
      // alpha stays 0, which blend_pixel ignores.
      if (distance <= kOpaqueRadius) {
        alpha = 255;
      } else if (distance < kEdgeRadius) {
        alpha = static_cast<uint8_t>(std::clamp((kEdgeRadius - distance) * 255.0f, 0.0f, 255.0f));
      }
      blend_pixel(image, x, y, kBadgeColour, alpha);
    }
  }
}

void draw_bitmap_text(RgbaImage& image, const std::string& text) {
  const int n = static_cast<int>(text.size());
  // Texts of one or two characters get doubled pixels: 7*2 - 1 = 13 < 19. "99+" gives 20, so it
  // uses single pixels.
  const int pixel = 7 * n - 1 < 19 ? 2 : 1;
  const int pitch = 3 * pixel + 1;
  // Centres the block: one glyph gives (33 - 7)/2 = 13, two give (33 - 14)/2 = 9, and three give
  // (33 - 12)/2 = 10. y0 is 11 for doubled pixels and 13 for single ones.
  const int x0 = (33 - n * pitch) / 2;
  const int y0 = (32 - 5 * pixel) / 2;
  for (int k = 0; k < n; ++k) {
    const char ch = text[static_cast<size_t>(k)];
    // badge_text yields only digits and '+', which map to glyph rows 0..9 and 10.
    const auto& glyph = BADGE_DIGIT_GLYPHS[ch == '+' ? 10 : static_cast<size_t>(ch - '0')];
    const int glyph_left = x0 + k * pitch;
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        // 4 >> column tests bit 4, 2, then 1, so columns run left to right.
        if ((glyph[static_cast<size_t>(row)] & (4 >> column)) == 0) continue;
        for (int dy = 0; dy < pixel; ++dy) {
          for (int dx = 0; dx < pixel; ++dx) {
            blend_pixel(image, glyph_left + column * pixel + dx, y0 + row * pixel + dy, kTextColour, 255);
          }
        }
      }
    }
  }
}

struct PlacedGlyph {
  uint32_t glyph;
  // The caret is split so the rasteriser handles the sub-pixel shift while the whole pixels only
  // move the target.
  int caret_whole;               // whole part of the caret
  float caret_fraction;          // the rest, which the rasteriser applies
  int left, right, top, bottom;  // pixel bounds, y down from the baseline
};

void draw_font_text(RgbaImage& image, const std::string& text, const platform::OutlineFont& font) {
  std::vector<uint32_t> glyphs;
  for (char ch : text) glyphs.push_back(font.glyph_index(static_cast<unsigned char>(ch)));
  const float units = static_cast<float>(font.ascender() - font.descender());
  // units converts font units to pixels as size / units. A font whose ascender is not above its
  // descender draws no text, leaving only the disc.
  if (units <= 0.0f) return;

  auto measure = [&](float size) {
    float width = 0.0f;
    for (uint32_t glyph : glyphs)
      width += static_cast<float>(font.advance(glyph).value_or(0)) * (size / units);
    return width;
  };
  float size = kInitialTextSize;
  // Scales the size by the ratio of allowed to measured width and measures again, at most six
  // times. If it still does not fit, the last size is used.
  for (int reductions = 0; reductions < kMaxReductions;) {
    const float width = measure(size);
    if (width <= kMaxTextWidth) break;
    size *= kMaxTextWidth / width;
    ++reductions;
  }

  const float scale = size / units;
  float caret = 0.0f;
  std::vector<PlacedGlyph> placed;
  for (uint32_t glyph : glyphs) {
    // Glyphs without an outline box, such as a space, are not placed but still move the caret.
    if (const auto box = font.outline_box(glyph)) {
      const float whole = std::trunc(caret);
      const float fraction = caret - whole;
      const int shift = static_cast<int>(whole);
      // The fraction is added before floor/ceil so the box covers the shifted outline. y is
      // negated so the bounds grow downward from the baseline.
      placed.push_back(
          {glyph, shift, fraction,
           static_cast<int>(std::floor(static_cast<float>(box->x_min) * scale + fraction)) + shift,
           static_cast<int>(std::ceil(static_cast<float>(box->x_max) * scale + fraction)) + shift,
           static_cast<int>(std::floor(-static_cast<float>(box->y_max) * scale)),
           static_cast<int>(std::ceil(-static_cast<float>(box->y_min) * scale))});
    }
    caret += static_cast<float>(font.advance(glyph).value_or(0)) * scale;
  }
  if (placed.empty()) return;

  // The union of all glyph boxes; its midpoint is moved onto the disc centre below.
  int left = placed.front().left, right = placed.front().right;
  int top = placed.front().top, bottom = placed.front().bottom;
  for (const auto& glyph : placed) {
    left = std::min(left, glyph.left);
    right = std::max(right, glyph.right);
    top = std::min(top, glyph.top);
    bottom = std::max(bottom, glyph.bottom);
  }
  const float offset_x = kCentre - static_cast<float>(left + right) / 2.0f;
  const float offset_y = kCentre - static_cast<float>(top + bottom) / 2.0f;

  for (const auto& glyph : placed) {
    const int width = glyph.right - glyph.left;
    const int height = glyph.bottom - glyph.top;
    // The rasteriser works in the glyph's own frame; the caret's whole part only moves the target.
    const auto coverage = font.rasterize(glyph.glyph, scale, glyph.caret_fraction,
                                         glyph.left - glyph.caret_whole, glyph.top, width, height);
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) {
        draw_badge_glyph_pixel(
            image, static_cast<float>(i + glyph.left) + offset_x,
            static_cast<float>(j + glyph.top) + offset_y,
            coverage[static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(i)]);
      }
    }
  }
}

// Nearest integer with halves away from zero; not-a-number counts as 0.
int nearest(float value) { return std::isnan(value) ? 0 : static_cast<int>(std::round(value)); }

}  // namespace

std::string badge_text(uint32_t count) { return count >= 100 ? "99+" : std::to_string(count); }

void blend_pixel(RgbaImage& image, int x, int y, Rgb colour, uint8_t alpha) {
  // Alpha 0 or a pixel outside 0..31 is ignored, so callers may draw past the edges.
  if (alpha == 0 || x < 0 || y < 0 || x >= static_cast<int>(kBadgeSize) || y >= static_cast<int>(kBadgeSize))
    return;
  blend_into(&image.pixels[static_cast<size_t>(y) * kStride + static_cast<size_t>(x) * 4], colour, alpha);
}

void draw_badge_glyph_pixel(RgbaImage& image, float x, float y, float coverage) {
  // Coverage 0..1 becomes alpha 0..255, rounded, with NaN as 0. The fractional target is rounded
  // to the nearest pixel.
  const float scaled = std::round(coverage * 255.0f);
  const auto alpha = static_cast<uint8_t>(std::isnan(scaled) ? 0.0f : std::clamp(scaled, 0.0f, 255.0f));
  blend_pixel(image, nearest(x), nearest(y), kTextColour, alpha);
}

std::optional<RgbaImage> render_badge(uint32_t count, const platform::OutlineFont* font) {
  // A zero count means no badge at all, which callers use to show the plain icon.
  if (count == 0) return std::nullopt;
  const std::string text = badge_text(count);
  RgbaImage image = blank_badge();
  draw_disc(image);
  if (font != nullptr) {
    draw_font_text(image, text, *font);
  } else {
    draw_bitmap_text(image, text);
  }
  return image;
}

std::optional<RgbaImage> compose_badge_icon(const RgbaImage& icon, uint32_t count,
                                            const platform::OutlineFont* font) {
  const uint32_t width = icon.width;
  const uint32_t height = icon.height;
  if (width == 0 || height == 0) return std::nullopt;
  const auto badge = render_badge(count, font);
  if (!badge) return std::nullopt;

  // 62% of the shorter side, truncated, and at least 1: a 16-pixel icon gives 9, a 32-pixel one
  // gives 19.
  const uint32_t side =
      std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(std::min(width, height)) * kIconScale));
  RgbaImage out = icon;
  // A short pixel buffer is padded with zeros up to width*height*4 before the badge is blended in.
  out.pixels.resize(static_cast<size_t>(width) * height * 4, 0);

  auto source_range = [side](uint32_t index) {
    // Maps an output index to the source span [begin, end), at least one pixel wide and capped at
    // 32. For side 9, index 4 gives 128/9 = 14 up to (160 + 8)/9 = 18, so columns 14..17.
    const uint32_t begin = index * kBadgeSize / side;
    uint32_t end = ((index + 1) * kBadgeSize + side - 1) / side;
    end = std::min(kBadgeSize, std::max(end, begin + 1));
    return std::pair{begin, end};
  };
  for (uint32_t row = 0; row < side; ++row) {
    const auto [row_begin, row_end] = source_range(row);
    for (uint32_t column = 0; column < side; ++column) {
      const auto [column_begin, column_end] = source_range(column);
      uint32_t alpha_sum = 0;
      uint32_t channel_sums[3] = {0, 0, 0};
      uint32_t pixels = 0;
      for (uint32_t y = row_begin; y < row_end; ++y) {
        for (uint32_t x = column_begin; x < column_end; ++x) {
          const uint8_t* pixel = &badge->pixels[y * kStride + x * 4];
          alpha_sum += pixel[3];
          for (int channel = 0; channel < 3; ++channel)
            channel_sums[channel] += pixel[channel] * pixel[3] / 255u;
          ++pixels;
        }
      }
      // An average alpha below 1 leaves the icon pixel as it was.
      if (alpha_sum < pixels) continue;  // the pixel stays transparent and is skipped
      const uint32_t alpha = alpha_sum / pixels;
      Rgb colour{};
      uint8_t* channels[3] = {&colour.red, &colour.green, &colour.blue};
      for (int channel = 0; channel < 3; ++channel) {
        *channels[channel] =
            static_cast<uint8_t>(std::min(255u, (channel_sums[channel] / pixels) * 255u / alpha));
      }
      // Offsets of width - side and height - side anchor the badge to the bottom-right corner: (7,
      // 7) for a 9-pixel badge on 16 pixels.
      const size_t x = width - side + column;
      const size_t y = height - side + row;
      if (x >= width || y >= height) continue;
      blend_into(&out.pixels[(y * width + x) * 4], colour, static_cast<uint8_t>(alpha));
    }
  }
  return out;
}

std::vector<std::filesystem::path> badge_font_candidates(const platform::EnvReader& env) {
  static constexpr const char* kFiles[] = {"seguisb.ttf", "segoeuib.ttf", "segoeui.ttf", "arialbd.ttf"};
  std::filesystem::path windows = "C:\\Windows";
  // WINDIR replaces the default only when it is set and valid UTF-8.
  if (auto value = env("WINDIR"); value && platform::is_valid_utf8(*value)) windows = *value;
  std::vector<std::filesystem::path> files;
  for (const char* file : kFiles) files.push_back(windows / "Fonts" / file);
  return files;
}

const platform::OutlineFont* badge_font() {
  // call_once makes the search run once. A failed search leaves font null for the whole process.
  static std::once_flag once;
  static std::unique_ptr<platform::OutlineFont> font;
  std::call_once(once, [] {
    for (const auto& file : badge_font_candidates(platform::process_env())) {
      // The first file that loads wins; later candidates are not tried.
      if ((font = platform::load_font_file(file))) return;
    }
    // Where the Windows fonts are not installed, ask fontconfig for the same families in the same order.
    static constexpr const char* kFamilies[] = {"Segoe UI:weight=semibold", "Segoe UI:bold", "Segoe UI",
                                                "Arial:bold"};
    for (const char* family : kFamilies) {
      if (const auto file = platform::match_font_file(family)) {
        if ((font = platform::load_font_file(*file))) return;
      }
    }
  });
  // Null when nothing loaded, in which case render_badge falls back to the bitmap digits.
  return font.get();
}

}  // namespace zelquin::badge

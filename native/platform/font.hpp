#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelquin::platform {

// A glyph's outline bounds in unscaled font units (y up).
struct GlyphBox {
  int32_t x_min = 0;
  int32_t y_min = 0;
  int32_t x_max = 0;
  int32_t y_max = 0;
};

// A parsed TrueType/OpenType face with what text drawing needs: character map, unscaled metrics,
// outlines and an area-coverage rasteriser.
class OutlineFont {
 public:
  virtual ~OutlineFont() = default;
  // Glyph of a character by the character map; 0 when the character is missing.
  virtual uint32_t glyph_index(char32_t ch) const = 0;
  virtual int ascender() const = 0;
  virtual int descender() const = 0;
  // Unscaled horizontal advance; none when the glyph has none.
  virtual std::optional<int> advance(uint32_t glyph) const = 0;
  // Bounds of the glyph's outline; none when the glyph has no outline.
  virtual std::optional<GlyphBox> outline_box(uint32_t glyph) const = 0;
  // Coverage in 0..1 of each pixel (row-major, top row first) of a width x height grid. The glyph is
  // scaled by `scale`, moved right by `shift_x` pixels, and the grid's top-left corner lies at (left, top)
  // in pixel units with y growing downwards from the baseline.
  virtual std::vector<float> rasterize(uint32_t glyph, float scale, float shift_x, int left, int top,
                                       int width, int height) const = 0;
};

// Reads the whole file and parses face 0; none when it cannot be read or parsed.
std::unique_ptr<OutlineFont> load_font_file(const std::filesystem::path& file);

// The font file fontconfig chooses for a pattern such as "Segoe UI:weight=semibold"; none without one.
std::optional<std::filesystem::path> match_font_file(const std::string& pattern);

}  // namespace zelquin::platform

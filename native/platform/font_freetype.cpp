// FreeType and fontconfig behind the OutlineFont seam.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/font.hpp"

namespace zelquin::platform {
namespace {

// Owns one FT_Library and one FT_Face created for it. Loads share the face's single glyph slot, so
// every method that loads a glyph holds mutex_ from the load until it has read the slot.
class FreeTypeFont final : public OutlineFont {
 public:
  FreeTypeFont(FT_Library library, FT_Face face, std::vector<FT_Byte> data)
      : library_(library), face_(face), data_(std::move(data)) {}
  // The face is freed before its library. data_ is destroyed only after this body runs, so the
  // font bytes outlive the face.
  ~FreeTypeFont() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  FreeTypeFont(const FreeTypeFont&) = delete;
  FreeTypeFont& operator=(const FreeTypeFont&) = delete;

  uint32_t glyph_index(char32_t ch) const override {
    std::lock_guard lock(mutex_);
    return FT_Get_Char_Index(face_, ch);
  }
  // These read fixed face fields without loading a glyph, so they take no lock.
  int ascender() const override { return face_->ascender; }
  int descender() const override { return face_->descender; }

  std::optional<int> advance(uint32_t glyph) const override {
    std::lock_guard lock(mutex_);
    if (!load_unscaled(glyph)) return std::nullopt;
    // With FT_LOAD_NO_SCALE the advance is in font units, not 26.6 pixels.
    return static_cast<int>(face_->glyph->metrics.horiAdvance);
  }

  std::optional<GlyphBox> outline_box(uint32_t glyph) const override {
    std::lock_guard lock(mutex_);
    // A non-outline glyph, or one with no points such as a space, has no box.
    if (!load_unscaled(glyph) || face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE ||
        face_->glyph->outline.n_points == 0) {
      return std::nullopt;
    }
    FT_BBox box;
    // The control box covers all control points, so it can exceed the exact bounds of curved
    // outlines.
    FT_Outline_Get_CBox(&face_->glyph->outline, &box);
    return GlyphBox{static_cast<int32_t>(box.xMin), static_cast<int32_t>(box.yMin),
                    static_cast<int32_t>(box.xMax), static_cast<int32_t>(box.yMax)};
  }

  std::vector<float> rasterize(uint32_t glyph, float scale, float shift_x, int left, int top, int width,
                               int height) const override {
    // Every failure below returns this all-zero grid, so a positive size always gets width*height
    // entries.
    std::vector<float> coverage(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
    if (width <= 0 || height <= 0) return coverage;
    std::lock_guard lock(mutex_);
    if (!load_unscaled(glyph) || face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return coverage;

    FT_Outline outline;
    if (FT_Outline_New(library_, face_->glyph->outline.n_points, face_->glyph->outline.n_contours,
                       &outline) != 0) {
      return coverage;
    }
    // The transforms work on a copy, leaving the glyph slot's outline untouched.
    FT_Outline_Copy(&face_->glyph->outline, &outline);
    // Font units -> 26.6 pixels, then put the grid's top-left corner at the bitmap origin (y up there).
    const auto to_fixed = static_cast<FT_Fixed>(std::lround(static_cast<double>(scale) * 64.0 * 65536.0));
    FT_Matrix matrix{to_fixed, 0, 0, to_fixed};
    FT_Outline_Transform(&outline, &matrix);
    // The grid spans y-down rows top..top+height, which is -(top+height)..-top with y up. Moving
    // up by top+height puts the grid's bottom edge at the bitmap origin. Example: top -10, height
    // 14 lifts the outline 4 pixels (256 in 26.6). X moves by shift_x - left so grid column 0
    // lands at x 0.
    FT_Outline_Translate(&outline, std::lround((static_cast<double>(shift_x) - left) * 64.0),
                         static_cast<FT_Pos>(top + height) * 64);

    std::vector<unsigned char> gray(coverage.size(), 0);
    FT_Bitmap bitmap{};
    bitmap.rows = static_cast<unsigned>(height);
    bitmap.width = static_cast<unsigned>(width);
    // A positive pitch makes FreeType store the top row first, matching the row-major order of the
    // returned grid.
    bitmap.pitch = width;
    bitmap.buffer = gray.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    // The gray buffer starts zeroed because FT_Outline_Get_Bitmap renders into the existing bitmap
    // contents.
    FT_Outline_Get_Bitmap(library_, &outline, &bitmap);
    FT_Outline_Done(library_, &outline);
    for (size_t i = 0; i < gray.size(); ++i) coverage[i] = static_cast<float>(gray[i]) / 255.0f;
    return coverage;
  }

 private:
  bool load_unscaled(uint32_t glyph) const {
    // NO_BITMAP skips embedded bitmap strikes, so an outline is loaded where the face has one.
    // NO_SCALE keeps the coordinates in font units.
    return FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
  }

  FT_Library library_;
  FT_Face face_;
  std::vector<FT_Byte> data_;  // FreeType reads the face from this buffer for the face's lifetime
  mutable std::mutex mutex_;   // an FT_Face is not safe to use from two threads at once
};

}  // namespace

std::unique_ptr<OutlineFont> load_font_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  // Reads the whole file. bad() means a read error, since reaching end of file alone does not set
  // it.
  std::vector<FT_Byte> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || data.empty()) return nullptr;
  FT_Library library = nullptr;
  // Each font gets its own library, which FreeTypeFont frees with it.
  if (FT_Init_FreeType(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  // Only face 0 is parsed, and faces that are not scalable are rejected. Moving data afterwards
  // keeps the same heap buffer, so the face's pointer into it stays valid.
  if (FT_New_Memory_Face(library, data.data(), static_cast<FT_Long>(data.size()), 0, &face) != 0 ||
      !FT_IS_SCALABLE(face)) {
    if (face != nullptr) FT_Done_Face(face);
    FT_Done_FreeType(library);
    return nullptr;
  }
  return std::make_unique<FreeTypeFont>(library, face, std::move(data));
}

std::optional<std::filesystem::path> match_font_file(const std::string& pattern_text) {
  if (FcInit() == FcFalse) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text.c_str()));
  if (pattern == nullptr) return std::nullopt;
  // Config and default substitutions fill in unset properties before matching, as fontconfig
  // requires for FcFontMatch.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::optional<std::filesystem::path> file;
  FcChar8* name = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch) {
    // The FC_FILE string belongs to match, so it is copied into the path before match is
    // destroyed.
    file = std::filesystem::path(reinterpret_cast<const char*>(name));
  }
  if (match != nullptr) FcPatternDestroy(match);
  return file;
}

}  // namespace zelquin::platform

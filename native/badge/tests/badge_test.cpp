#include "badge/badge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace zelquin::badge {
namespace {

const uint8_t* pixel_at(const RgbaImage& image, uint32_t x, uint32_t y) {
  return &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
}

bool is_white(const uint8_t* p) { return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255; }

// The white pixels of a region as rows of '#' and '.'.
std::vector<std::string> white_map(const RgbaImage& image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  std::vector<std::string> rows;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    std::string row;
    for (uint32_t x = x0; x < x0 + w; ++x) row += is_white(pixel_at(image, x, y)) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

size_t white_count(const RgbaImage& image) {
  size_t count = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) count += is_white(pixel_at(image, x, y));
  return count;
}

TEST(BadgeTest, TextAndZero) {
  EXPECT_EQ(badge_text(1), "1");
  EXPECT_EQ(badge_text(99), "99");
  EXPECT_EQ(badge_text(100), "99+");
  EXPECT_EQ(render_badge(0, nullptr), std::nullopt);
}

TEST(BadgeTest, BitmapDigitsAtTheirPlaces) {
  struct Case {
    uint32_t count;
    uint32_t x0, y0;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      // One glyph at pixel size 2, left edge 13, top edge 11.
      {5,
       13,
       11,
       {"######", "######", "##....", "##....", "######", "######", "....##", "....##", "######", "######"}},
      // Two glyphs at pixel size 2 from x 9 with a pitch of 7.
      {42,
       9,
       11,
       {"##..##.######", "##..##.######", "##..##.....##", "##..##.....##", "######.######", "######.######",
        "....##.##....", "....##.##....", "....##.######", "....##.######"}},
      // "99+" at pixel size 1 from x 10, y 13; the tooltip and title carry the full count elsewhere.
      {150, 10, 13, {"###.###....", "#.#.#.#..#.", "###.###.###", "..#...#..#.", "###.###...."}},
  };
  for (const auto& c : cases) {
    const auto badge = render_badge(c.count, nullptr);
    ASSERT_TRUE(badge);
    ASSERT_EQ(badge->pixels.size(), 4096u);
    const auto width = static_cast<uint32_t>(c.rows.front().size());
    const auto height = static_cast<uint32_t>(c.rows.size());
    EXPECT_EQ(white_map(*badge, c.x0, c.y0, width, height), c.rows) << c.count;
    // Nothing white outside the text block.
    size_t inside = 0;
    for (const auto& row : c.rows) inside += static_cast<size_t>(std::count(row.begin(), row.end(), '#'));
    EXPECT_EQ(white_count(*badge), inside) << c.count;
  }
}

TEST(BadgeTest, DiscEdgeRamp) {
  const auto badge = render_badge(1, nullptr);
  ASSERT_TRUE(badge);
  // Inside the opaque radius: the badge colour.
  const uint8_t* inner = pixel_at(*badge, 15, 5);
  EXPECT_EQ(std::vector<uint8_t>(inner, inner + 4), (std::vector<uint8_t>{0xE5, 0x3E, 0x3E, 255}));
  // Distance sqrt(132.5) ~ 11.511: alpha (12.5 - d) * 255 truncated = 252, blended over transparent black.
  const uint8_t* ramp = pixel_at(*badge, 27, 15);
  EXPECT_EQ(std::vector<uint8_t>(ramp, ramp + 4), (std::vector<uint8_t>{226, 61, 61, 252}));
  // Distance sqrt(156.5) ~ 12.51: beyond the edge radius, untouched.
  const uint8_t* outside = pixel_at(*badge, 28, 15);
  EXPECT_EQ(std::vector<uint8_t>(outside, outside + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*badge, 0, 0)[3], 0);
}

TEST(BadgeTest, BlendPixel) {
  RgbaImage image{32, 32, std::vector<uint8_t>(4096, 0)};
  uint8_t* p = &image.pixels[(3 * 32 + 2) * 4];
  p[0] = 100, p[1] = 0, p[2] = 200, p[3] = 128;
  blend_pixel(image, 2, 3, Rgb{255, 255, 0}, 51);
  // (255*51 + 100*204)/255 = 131; (255*51)/255 = 51; (0 + 200*204)/255 = 160; 51 + 204*128/255 = 153.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{131, 51, 160, 153}));
  blend_pixel(image, 2, 3, Rgb{1, 2, 3}, 0);
  EXPECT_EQ(p[0], 131);
  blend_pixel(image, -1, 0, Rgb{1, 2, 3}, 255);  // outside: ignored, no crash
  blend_pixel(image, 0, 32, Rgb{1, 2, 3}, 255);
}

TEST(BadgeTest, ComposeOntoSmallIcon) {
  // A 16 x 16 opaque blue icon given with too few bytes: the rest is padded with zeros.
  std::vector<uint8_t> icon(16 * 16 * 4 - 8, 0);
  for (size_t i = 0; i + 3 < icon.size(); i += 4) icon[i + 2] = 255, icon[i + 3] = 255;
  const auto out = compose_badge_icon({16, 16, icon}, 5, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 16u);
  EXPECT_EQ(out->pixels.size(), 16u * 16 * 4);
  // The badge is 9 x 9 at (7, 7): the icon left of and above it is untouched.
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      if (x >= 7 && y >= 7) continue;
      const uint8_t* p = pixel_at(*out, x, y);
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0, 0, 255, 255})) << x << "," << y;
    }
  }
  // The badge's transparent corner leaves the icon as it was.
  EXPECT_EQ(pixel_at(*out, 7, 7)[2], 255);
  EXPECT_EQ(pixel_at(*out, 7, 7)[0], 0);
  // Output (4, 2) boxes source rows 7..10 and columns 14..17: solid disc, so exactly the badge colour.
  const uint8_t* solid = pixel_at(*out, 11, 9);
  EXPECT_EQ(std::vector<uint8_t>(solid, solid + 4), (std::vector<uint8_t>{0xE5, 0x3E, 0x3E, 255}));
  // The padded tail was zero and stays so unless the badge covers it.
  EXPECT_EQ(compose_badge_icon({0, 16, icon}, 5, nullptr), std::nullopt);
  EXPECT_EQ(compose_badge_icon({16, 16, icon}, 0, nullptr), std::nullopt);
  // A 32 x 32 icon gets a 19 x 19 badge: column 12 is the first touched.
  std::vector<uint8_t> big(32 * 32 * 4, 0);
  const auto large = compose_badge_icon({32, 32, big}, 7, nullptr);
  ASSERT_TRUE(large);
  bool touched_left_of_13 = false;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 13; ++x) touched_left_of_13 |= pixel_at(*large, x, y)[3] != 0;
  EXPECT_FALSE(touched_left_of_13);
}

TEST(BadgeTest, FontCandidatesFollowWindir) {
  auto env = [](std::map<std::string, std::string> vars) -> platform::EnvReader {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  const auto fallback = badge_font_candidates(env({}));
  ASSERT_EQ(fallback.size(), 4u);
  EXPECT_EQ(fallback[0], std::filesystem::path("C:\\Windows") / "Fonts" / "seguisb.ttf");
  const auto custom = badge_font_candidates(env({{"WINDIR", "/opt/win"}}));
  EXPECT_EQ(custom[3], std::filesystem::path("/opt/win/Fonts/arialbd.ttf"));
}

TEST(BadgeTest, FontTextIsCentredInsideTheDisc) {
  const auto font = platform::load_font_file(TEST_FONT_FILE);
  ASSERT_NE(font, nullptr) << "test font missing: " << TEST_FONT_FILE;
  EXPECT_EQ(platform::load_font_file("/nonexistent.ttf"), nullptr);
  for (uint32_t count : {3u, 42u, 150u}) {
    const auto badge = render_badge(count, font.get());
    ASSERT_TRUE(badge);
    double weight = 0, sum_x = 0, sum_y = 0;
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        const uint8_t* p = pixel_at(*badge, x, y);
        // Text pixels are whitened red: green rises above the badge colour's 0x3E.
        if (p[1] <= 0x3E) continue;
        const double dx = x - 15.5, dy = y - 15.5;
        EXPECT_LT(std::sqrt(dx * dx + dy * dy), 12.5) << count;
        const double w = p[1] - 0x3E;
        weight += w, sum_x += w * x, sum_y += w * y;
      }
    }
    ASSERT_GT(weight, 255.0 * 6) << "too little text for " << count;
    EXPECT_NEAR(sum_x / weight, 15.5, 1.5) << count;
    EXPECT_NEAR(sum_y / weight, 15.5, 1.5) << count;
    EXPECT_GT(white_count(*badge), 0u) << count;
  }
}

}  // namespace
}  // namespace zelquin::badge

#pragma once

#include <cstdint>
#include <vector>

namespace zelquin {

// 8-bit RGBA, row-major, rows without gaps: the window and tray icons and the badge drawn onto them.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

}  // namespace zelquin

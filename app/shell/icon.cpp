#include "app/shell/icon.h"

#include <cmath>

namespace qv::shell {

// A dark disc holding a light ring with a short stem down its right side: a
// lower-case "q", the program's initial. Edges are smoothed by covering each
// pixel with a 4 by 4 grid of samples.
IconPixels window_icon_pixels() {
  IconPixels pixels{};
  constexpr double kCenter = 16.0;
  constexpr int kSamples = 4;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      int disc = 0;
      int mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples;
          const double py = y + (sy + 0.5) / kSamples;
          const double d = std::hypot(px - kCenter, py - kCenter);
          if (d > 15.5) continue;
          ++disc;
          const double ring = std::hypot(px - 14.5, py - 14.0);
          const bool on_ring = ring >= 4.5 && ring <= 7.5;
          const bool on_stem = px >= 19.0 && px <= 22.0 && py >= 13.0 && py <= 25.0;
          if (on_ring || on_stem) ++mark;
        }
      }
      constexpr int kAll = kSamples * kSamples;
      // Dark #141414 under a light #f0f0f0 mark, alpha from the disc's cover.
      const int shade = 0x14 + (0xf0 - 0x14) * mark / (disc == 0 ? 1 : disc);
      uint8_t* pixel = &pixels[(static_cast<size_t>(y) * kIconSize + x) * 4];
      pixel[0] = pixel[1] = pixel[2] = static_cast<uint8_t>(shade);
      pixel[3] = static_cast<uint8_t>(255 * disc / kAll);
    }
  }
  return pixels;
}

}  // namespace qv::shell

// The window icon: a built-in 32 by 32 image, 8-bit RGBA, rows top to bottom
// without padding (4096 bytes). Drawn once from a few shapes, so no image file
// or decoder is needed at start.
#pragma once

#include <array>
#include <cstdint>

namespace qv::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<uint8_t, kIconSize * kIconSize * 4>;

[[nodiscard]] IconPixels window_icon_pixels();

}  // namespace qv::shell

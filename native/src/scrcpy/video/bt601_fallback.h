#pragma once

#include "platform/yuv.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kest {

// Integer BT.601, limited range: R, G, B of one pixel, each clamped to 0..255.
std::array<std::uint8_t, 3> bt601_pixel(int y, int u, int v);

// Converts a planar 4:2:0 image row by row, each chroma sample serving 2 x 2 pixels,
// into width * 4 byte rows (R, G, B, 255, or B, G, R, 255 with `bgra`).
// Stops at the first row that does not lie inside every plane and the
// destination; the rest of the destination keeps its bytes.
void convert_bt601_scalar(const yuv::Plane& y, const yuv::Plane& u, const yuv::Plane& v, int width, int height,
                          std::span<std::uint8_t> dst, bool bgra);

}  // namespace kest

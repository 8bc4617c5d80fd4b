#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kest {

// One plane of samples: `step` bytes between neighbouring samples of a row
// (1 for planar chroma, 2 for the interleaved UV plane of NV12).
struct SamplePlane {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::int64_t line_size = 0;
    int step = 1;
};

// Integer BT.601, limited range: R, G, B of one pixel, each clamped to 0..255.
std::array<std::uint8_t, 3> bt601_pixel(int y, int u, int v);

// Converts a 4:2:0 image row by row, each chroma sample serving 2 x 2 pixels,
// into width * 4 byte rows (R, G, B, 255, or B, G, R, 255 with `bgra`).
// Stops at the first row that does not lie inside every plane and the
// destination; the rest of the destination keeps its bytes.
void convert_bt601_scalar(const SamplePlane& y, const SamplePlane& u, const SamplePlane& v, int width, int height,
                          std::span<std::uint8_t> dst, bool bgra);

}  // namespace kest

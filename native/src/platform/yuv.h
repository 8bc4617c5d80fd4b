#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Colour conversion of 8-bit 4:2:0 images (NV12 and planar) to 4-byte pixels,
// BT.601 matrix, limited (studio) range, alpha 255. Each chroma sample serves
// a 2 x 2 block of pixels; an odd width or height is converted completely.
namespace kest::yuv {

struct Plane {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;  // bytes readable from data
    int line_size = 0;       // bytes from one row to the next
};

struct Destination {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    int line_size = 0;
};

// Output bytes R, G, B, A per pixel.
Status nv12_to_rgba(Plane y, Plane uv, int width, int height, Destination dst);
Status i420_to_rgba(Plane y, Plane u, Plane v, int width, int height, Destination dst);
// Output bytes B, G, R, A per pixel.
Status nv12_to_bgra(Plane y, Plane uv, int width, int height, Destination dst);
Status i420_to_bgra(Plane y, Plane u, Plane v, int width, int height, Destination dst);

}  // namespace kest::yuv

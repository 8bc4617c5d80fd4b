/*
 * Converts planar 4:2:0 video to 32-bit RGB pixels with plain integer arithmetic, one row at a
 * time. convert_bt601_scalar() checks a row against all three planes and the destination before it
 * forms pointers into them, then sends the pixels through bt601_pixel() and write_pixel(). Nothing
 * is kept between calls.
 */
#include "scrcpy/video/bt601_fallback.h"

#include <algorithm>

namespace kest {

namespace {

std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The last byte a row needs lies inside the plane.
bool row_inside(const yuv::Plane& p, std::int64_t row, std::int64_t samples) {
    if (p.data == nullptr || p.line_size < 0 || samples <= 0) return false;
    // The last row needs only its samples, not its padding: row 1 with a line size of 64 and 60
    // samples ends at byte 124.
    const std::int64_t end = row * p.line_size + samples;
    return end <= static_cast<std::int64_t>(p.length);
}

void write_pixel(std::uint8_t* out, std::array<std::uint8_t, 3> rgb, bool bgra) {
    out[0] = bgra ? rgb[2] : rgb[0];
    out[1] = rgb[1];
    out[2] = bgra ? rgb[0] : rgb[2];
    out[3] = 255;
}

}  // namespace

std::array<std::uint8_t, 3> bt601_pixel(int y, int u, int v) {
    // Luma below 16 counts as 16. The constants fold in the offsets 16 and 128 and a rounding
    // half: for y 16, u 128, v 128 red is (4768 + 52352 - 56992) >> 8 = 128 >> 8 = 0, and y 235
    // gives 65390 >> 8 = 255.
    const std::int32_t yy = 298 * std::max(y, 16);
    // >> on a negative signed value is an arithmetic shift (C++20).
    return {clamp_byte((yy + 409 * v - 56992) >> 8), clamp_byte((yy - 100 * u - 208 * v + 34784) >> 8),
            clamp_byte((yy + 516 * u - 70688) >> 8)};
}

void convert_bt601_scalar(const yuv::Plane& y, const yuv::Plane& u, const yuv::Plane& v, int width, int height,
                          std::span<std::uint8_t> dst, bool bgra) {
    if (width <= 0 || height <= 0) return;
    const std::int64_t chroma_width = (static_cast<std::int64_t>(width) + 1) / 2;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int row = 0; row < height; ++row) {
        const std::int64_t chroma_row = row / 2;
        const std::size_t dst_offset = static_cast<std::size_t>(row) * row_bytes;
        if (!row_inside(y, row, width) || !row_inside(u, chroma_row, chroma_width) ||
            !row_inside(v, chroma_row, chroma_width) || dst_offset + row_bytes > dst.size()) {
            return;
        }
        const std::uint8_t* y_row = y.data + row * y.line_size;
        const std::uint8_t* u_row = u.data + chroma_row * u.line_size;
        const std::uint8_t* v_row = v.data + chroma_row * v.line_size;
        std::uint8_t* out = dst.data() + dst_offset;
        int x = 0;
        for (; x + 1 < width; x += 2) {
            const int cu = u_row[x / 2];
            const int cv = v_row[x / 2];
            write_pixel(out + x * 4, bt601_pixel(y_row[x], cu, cv), bgra);
            write_pixel(out + (x + 1) * 4, bt601_pixel(y_row[x + 1], cu, cv), bgra);
        }
        // An odd width leaves one pixel: at width 5, x is 4 and takes chroma sample 2 alone.
        if (x < width) {
            write_pixel(out + x * 4, bt601_pixel(y_row[x], u_row[x / 2], v_row[x / 2]),
                        bgra);
        }
    }
}

}  // namespace kest

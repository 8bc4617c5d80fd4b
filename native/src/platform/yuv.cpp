/*
 * Checks the sizes and buffers of a 4:2:0 image, then hands it to libyuv for conversion to 4-byte
 * pixels. Each public function runs the check for its plane layout first and returns the first
 * failure, before a byte of the destination is written. The checks matter because libyuv receives
 * pointers and line sizes but no buffer lengths. No state is kept between calls.
 */
#include "platform/yuv.h"

#include <libyuv/convert_argb.h>

namespace kest::yuv {

namespace {

// True when `rows` rows of `row_bytes` bytes, `line_size` apart, lie inside
// `length` bytes. Widened so that no product can overflow.
bool covers(std::size_t length, int line_size, std::int64_t row_bytes, std::int64_t rows) {
    // Also refuses zero and negative line sizes, since the callers pass a positive row_bytes. That
    // keeps `needed` positive for the unsigned cast below.
    if (line_size < row_bytes) return false;
    // The last row needs no padding after it: 3 rows of 4 bytes, 8 apart, need 8 * 2 + 4 = 20
    // bytes, not 24.
    const std::int64_t needed = static_cast<std::int64_t>(line_size) * (rows - 1) + row_bytes;
    return static_cast<std::uint64_t>(needed) <= length;
}

// Must run before the plane checks, which rely on at least one row and one byte per row.
Status check_size(int width, int height) {
    if (width <= 0 || height <= 0) return failf("Invalid image size {}x{}", width, height);
    return {};
}

Status check_plane(const char* name, const Plane& p, std::int64_t row_bytes, std::int64_t rows) {
    if (p.data == nullptr || !covers(p.length, p.line_size, row_bytes, rows)) {
        return failf("{} plane too small: {} bytes, line size {}, needs {} rows of {} bytes", name, p.length,
                     p.line_size, rows, row_bytes);
    }
    return {};
}

Status check_destination(const Destination& d, int width, int height) {
    // Widened before multiplying: from a width of 536870912 on, the product no longer fits an int.
    const std::int64_t row_bytes = static_cast<std::int64_t>(width) * 4;
    if (d.data == nullptr || !covers(d.length, d.line_size, row_bytes, height)) {
        return failf("Destination too small: {} bytes, line size {}, needs {} rows of {} bytes", d.length,
                     d.line_size, height, row_bytes);
    }
    return {};
}

// Rounds up so that an odd last column or row keeps its chroma sample: 5 gives 3, 4 gives 2.
// Widening lets the largest int take the + 1.
std::int64_t chroma_count(int n) { return (static_cast<std::int64_t>(n) + 1) / 2; }

Status check_nv12(const Plane& y, const Plane& uv, int width, int height, const Destination& dst) {
    if (auto s = check_size(width, height); !s) return s;
    if (auto s = check_plane("Y", y, width, height); !s) return s;
    // U and V alternate in one plane, so a width of 5 needs 3 pairs, or 6 bytes, per row.
    if (auto s = check_plane("UV", uv, chroma_count(width) * 2, chroma_count(height)); !s) return s;
    return check_destination(dst, width, height);
}

Status check_i420(const Plane& y, const Plane& u, const Plane& v, int width, int height, const Destination& dst) {
    if (auto s = check_size(width, height); !s) return s;
    if (auto s = check_plane("Y", y, width, height); !s) return s;
    if (auto s = check_plane("U", u, chroma_count(width), chroma_count(height)); !s) return s;
    if (auto s = check_plane("V", v, chroma_count(width), chroma_count(height)); !s) return s;
    return check_destination(dst, width, height);
}

// libyuv returns 0 on success; any other code becomes an error.
Status converter_result(int rc) {
    if (rc != 0) return failf("Colour conversion failed with code {}", rc);
    return {};
}

}  // namespace

// libyuv names formats by word order: its "ABGR" is the byte order R, G, B, A
// and its "ARGB" the byte order B, G, R, A. Its default matrix is BT.601
// limited range.

Status nv12_to_rgba(Plane y, Plane uv, int width, int height, Destination dst) {
    if (auto s = check_nv12(y, uv, width, height, dst); !s) return s;
    return converter_result(
        libyuv::NV12ToABGR(y.data, y.line_size, uv.data, uv.line_size, dst.data, dst.line_size, width, height));
}

Status nv12_to_bgra(Plane y, Plane uv, int width, int height, Destination dst) {
    if (auto s = check_nv12(y, uv, width, height, dst); !s) return s;
    return converter_result(
        libyuv::NV12ToARGB(y.data, y.line_size, uv.data, uv.line_size, dst.data, dst.line_size, width, height));
}

Status i420_to_rgba(Plane y, Plane u, Plane v, int width, int height, Destination dst) {
    if (auto s = check_i420(y, u, v, width, height, dst); !s) return s;
    return converter_result(libyuv::I420ToABGR(y.data, y.line_size, u.data, u.line_size, v.data, v.line_size,
                                               dst.data, dst.line_size, width, height));
}

Status i420_to_bgra(Plane y, Plane u, Plane v, int width, int height, Destination dst) {
    if (auto s = check_i420(y, u, v, width, height, dst); !s) return s;
    return converter_result(libyuv::I420ToARGB(y.data, y.line_size, u.data, u.line_size, v.data, v.line_size,
                                               dst.data, dst.line_size, width, height));
}

}  // namespace kest::yuv

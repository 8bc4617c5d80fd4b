#pragma once

#include "core/error.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace libyuv {
struct YuvConstants;
}

// Colour conversion of 4:2:0 images (8-bit NV12 and planar, 10-bit P010 and
// planar) to 4-byte pixels with alpha 255, through libyuv's matrix
// conversions: BT.601, BT.709 or BT.2020 coefficients, limited (studio) or
// full range. Each chroma sample serves a 2 x 2 block of pixels; an odd width
// or height is converted completely.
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

// How the samples lie in memory.
enum class Layout {
    Nv12,  // 8-bit: Y plane, then one plane of interleaved U, V
    I420,  // 8-bit: Y, U and V planes
    P010,  // 16-bit little-endian samples, 10 bits in the high bits: Y, then interleaved U, V
    I010,  // 16-bit little-endian samples, 10 bits in the low bits: Y, U and V planes
};

enum class Matrix { Bt601, Bt709, Bt2020 };
enum class Range { Limited, Full };
enum class ByteOrder { Rgba, Bgra };  // bytes of one output pixel

struct Format {
    Layout layout = Layout::I420;
    Matrix matrix = Matrix::Bt601;
    Range range = Range::Limited;
    ByteOrder order = ByteOrder::Rgba;
    bool operator==(const Format&) const = default;
};

// Y first; then U and V (planar layouts) or the interleaved chroma plane.
struct Picture {
    std::array<Plane, 3> planes{};
    int width = 0;
    int height = 0;
};

// One conversion, chosen once for a stream's format: the libyuv routine and
// its constant set. Any band of rows that starts on an even row can be
// converted on its own, so bands may run on several threads at once.
class Converter {
public:
    explicit Converter(Format format);

    const Format& format() const { return format_; }

    // Success when the size is positive and every plane and the destination
    // hold the whole picture; an error naming what is too small otherwise.
    Status check(const Picture& picture, const Destination& dst) const;

    // Rows [first_row, first_row + rows) of a picture that passed check();
    // first_row is even.
    void convert_rows(const Picture& picture, int first_row, int rows, const Destination& dst) const;

    // check(), then every row.
    Status convert(const Picture& picture, const Destination& dst) const;

    using RowsFunction = void (*)(const Picture&, int first_row, int rows, const Destination&,
                                  const libyuv::YuvConstants*);

private:
    Format format_;
    RowsFunction rows_;
    const libyuv::YuvConstants* constants_;
};

// BT.601 limited range, the format of a stream that signals nothing.
// Output bytes R, G, B, A per pixel.
Status nv12_to_rgba(Plane y, Plane uv, int width, int height, Destination dst);
Status i420_to_rgba(Plane y, Plane u, Plane v, int width, int height, Destination dst);
// Output bytes B, G, R, A per pixel.
Status nv12_to_bgra(Plane y, Plane uv, int width, int height, Destination dst);
Status i420_to_bgra(Plane y, Plane u, Plane v, int width, int height, Destination dst);

}  // namespace kest::yuv

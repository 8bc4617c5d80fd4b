#include "platform/yuv.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/cpu_id.h>
#include <libyuv/row.h>

#include <algorithm>
#include <cstddef>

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

// Rounds up so that an odd last column or row keeps its chroma sample: 5 gives 3, 4 gives 2.
// Widening lets the largest int take the + 1.
std::int64_t chroma_count(int n) { return (static_cast<std::int64_t>(n) + 1) / 2; }

struct PlaneShape {
    const char* name;
    std::int64_t row_bytes;
    std::int64_t rows;
};

// The planes a layout reads, with the bytes of one row and the row count.
// Unused entries have no name.
std::array<PlaneShape, 3> shapes_of(Layout layout, int width, int height) {
    const std::int64_t w = width;
    const std::int64_t cw = chroma_count(width);
    const std::int64_t ch = chroma_count(height);
    switch (layout) {
        case Layout::Nv12: return {{{"Y", w, height}, {"UV", cw * 2, ch}, {nullptr, 0, 0}}};
        case Layout::I420: return {{{"Y", w, height}, {"U", cw, ch}, {"V", cw, ch}}};
        case Layout::P010: return {{{"Y", w * 2, height}, {"UV", cw * 4, ch}, {nullptr, 0, 0}}};
        case Layout::I010: return {{{"Y", w * 2, height}, {"U", cw * 2, ch}, {"V", cw * 2, ch}}};
    }
    return {};
}

// Chroma of a few P010 rows, U and V exchanged: at most 8192 chroma samples a row.
constexpr std::size_t kP010ScratchBytes = 32 * 1024;

bool has_16_bit_samples(Layout layout) { return layout == Layout::P010 || layout == Layout::I010; }

// 16-bit samples are read as uint16_t: lines and starts must be even.
bool holds_whole_samples(const Plane& p) {
    return p.line_size % 2 == 0 && reinterpret_cast<std::uintptr_t>(p.data) % 2 == 0;
}

Status check_plane(const Plane& p, const PlaneShape& shape, bool sixteen_bit) {
    if (p.data == nullptr || !covers(p.length, p.line_size, shape.row_bytes, shape.rows)) {
        return failf("{} plane too small: {} bytes, line size {}, needs {} rows of {} bytes", shape.name, p.length,
                     p.line_size, shape.rows, shape.row_bytes);
    }
    if (sixteen_bit && !holds_whole_samples(p)) {
        return failf("{} plane of 16-bit samples at an odd address or line size {}", shape.name, p.line_size);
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

// Where a band starts in a plane whose rows are `rows_per_line` picture rows
// high (2 for chroma).
const std::uint8_t* band_start(const Plane& p, int first_row, int rows_per_line) {
    return p.data + static_cast<std::ptrdiff_t>(first_row / rows_per_line) * p.line_size;
}

const std::uint16_t* band_start_16(const Plane& p, int first_row, int rows_per_line) {
    return reinterpret_cast<const std::uint16_t*>(band_start(p, first_row, rows_per_line));
}

std::uint8_t* band_start(const Destination& d, int first_row) {
    return d.data + static_cast<std::ptrdiff_t>(first_row) * d.line_size;
}

// libyuv names formats by word order: its "ARGB" writes the bytes B, G, R, A.
// R, G, B, A comes from the same routines with U and V exchanged and the
// mirrored ("Yvu") constant set, as libyuv's own ABGR functions do it.

template <bool kSwapUv>
void i420_rows(const Picture& p, int first_row, int rows, const Destination& d, const libyuv::YuvConstants* k) {
    const Plane& y = p.planes[0];
    const Plane& u = p.planes[kSwapUv ? 2 : 1];
    const Plane& v = p.planes[kSwapUv ? 1 : 2];
    libyuv::I420ToARGBMatrix(band_start(y, first_row, 1), y.line_size, band_start(u, first_row, 2), u.line_size,
                             band_start(v, first_row, 2), v.line_size, band_start(d, first_row), d.line_size, k,
                             p.width, rows);
}

template <bool kSwapUv>
void i010_rows(const Picture& p, int first_row, int rows, const Destination& d, const libyuv::YuvConstants* k) {
    const Plane& y = p.planes[0];
    const Plane& u = p.planes[kSwapUv ? 2 : 1];
    const Plane& v = p.planes[kSwapUv ? 1 : 2];
    // libyuv counts the lines of 16-bit planes in samples.
    libyuv::I010ToARGBMatrix(band_start_16(y, first_row, 1), y.line_size / 2, band_start_16(u, first_row, 2),
                             u.line_size / 2, band_start_16(v, first_row, 2), v.line_size / 2,
                             band_start(d, first_row), d.line_size, k, p.width, rows);
}

template <bool kSwapUv>
void nv12_rows(const Picture& p, int first_row, int rows, const Destination& d, const libyuv::YuvConstants* k) {
    const Plane& y = p.planes[0];
    const Plane& uv = p.planes[1];
    // The NV21 reader takes the first byte of each pair as V: with mirrored
    // constants that exchanges R and B.
    constexpr auto convert = kSwapUv ? libyuv::NV21ToARGBMatrix : libyuv::NV12ToARGBMatrix;
    convert(band_start(y, first_row, 1), y.line_size, band_start(uv, first_row, 2), uv.line_size,
            band_start(d, first_row), d.line_size, k, p.width, rows);
}

void p010_rows_bgra(const Picture& p, int first_row, int rows, const Destination& d,
                    const libyuv::YuvConstants* k) {
    const Plane& y = p.planes[0];
    const Plane& uv = p.planes[1];
    libyuv::P010ToARGBMatrix(band_start_16(y, first_row, 1), y.line_size / 2, band_start_16(uv, first_row, 2),
                             uv.line_size / 2, band_start(d, first_row), d.line_size, k, p.width, rows);
}

// libyuv has no P010 reader with U and V exchanged, so the chroma of a few
// rows is copied with U and V exchanged (each U, V pair is four bytes: one
// "pixel" to libyuv's shuffle) into a buffer on the stack, and converted with
// the mirrored constants from there. That copy is a quarter of the output's
// size. check() refuses P010 pictures too wide for the buffer.
void p010_rows_rgba(const Picture& p, int first_row, int rows, const Destination& d,
                    const libyuv::YuvConstants* k) {
    constexpr std::uint8_t kExchangeUv[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
    alignas(64) std::uint8_t scratch[kP010ScratchBytes];
    const Plane& y = p.planes[0];
    const Plane& uv = p.planes[1];
    const auto chroma_bytes = static_cast<std::size_t>(chroma_count(p.width)) * 4;
    const int chroma_rows = static_cast<int>(std::min<std::size_t>(8, kP010ScratchBytes / chroma_bytes));
    const int chunk_rows = chroma_rows * 2;
    for (int done = 0; done < rows; done += chunk_rows) {
        const int row = first_row + done;
        const int chunk = std::min(chunk_rows, rows - done);
        const int chunk_chroma_rows = (chunk + 1) / 2;
        libyuv::ARGBShuffle(band_start(uv, row, 2), uv.line_size, scratch, static_cast<int>(chroma_bytes),
                            kExchangeUv, static_cast<int>(chroma_count(p.width)), chunk_chroma_rows);
        libyuv::P010ToARGBMatrix(band_start_16(y, row, 1), y.line_size / 2,
                                 reinterpret_cast<const std::uint16_t*>(scratch),
                                 static_cast<int>(chroma_bytes / 2), band_start(d, row), d.line_size, k, p.width,
                                 chunk);
    }
}

Converter::RowsFunction rows_function(Layout layout, ByteOrder order) {
    const bool rgba = order == ByteOrder::Rgba;
    switch (layout) {
        case Layout::Nv12: return rgba ? nv12_rows<true> : nv12_rows<false>;
        case Layout::I420: return rgba ? i420_rows<true> : i420_rows<false>;
        case Layout::P010: return rgba ? p010_rows_rgba : p010_rows_bgra;
        case Layout::I010: return rgba ? i010_rows<true> : i010_rows<false>;
    }
    return i420_rows<true>;
}

// libyuv's limited-range BT.709 and BT.2020 sets cap the blue coefficient
// at 2.0 (128 / 64) unless libyuv is built with LIBYUV_UNLIMITED_DATA, which
// Debian's is not: saturated blues and yellows come out up to 12 levels off.
// Its x86 routines read the coefficients as unsigned bytes, so the exact
// values fit; these are libyuv's own tables with them (its constants, its
// x86 layout). BT.601 keeps libyuv's table (2.0 against 2.018, at most two
// levels), so that untagged streams convert exactly as they always have.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
static_assert(offsetof(libyuv::YuvConstants, kUVToB) == KUVTOB && offsetof(libyuv::YuvConstants, kUVToG) == KUVTOG &&
              offsetof(libyuv::YuvConstants, kUVToR) == KUVTOR && offsetof(libyuv::YuvConstants, kYToRgb) == KYTORGB &&
              offsetof(libyuv::YuvConstants, kYBiasToRgb) == KYBIASTORGB);

// libyuv's YUVCONSTANTSBODY for x86: coefficients times 64, Y scale and bias.
constexpr libyuv::YuvConstants x86_constants(int yg, int yb, int ub, int ug, int vg, int vr) {
    libyuv::YuvConstants k{};
    for (int i = 0; i < 32; i += 2) {
        k.kUVToB[i] = static_cast<std::uint8_t>(ub);
        k.kUVToG[i] = static_cast<std::uint8_t>(ug);
        k.kUVToG[i + 1] = static_cast<std::uint8_t>(vg);
        k.kUVToR[i + 1] = static_cast<std::uint8_t>(vr);
    }
    for (int i = 0; i < 16; ++i) {
        k.kYToRgb[i] = static_cast<std::int16_t>(yg);
        k.kYBiasToRgb[i] = static_cast<std::int16_t>(yb);
    }
    return k;
}

// The mirrored ("Yvu") set exchanges the roles of U and V, as libyuv's
// MAKEYUVCONSTANTS does.
constexpr libyuv::YuvConstants x86_mirrored(int yg, int yb, int ub, int ug, int vg, int vr) {
    return x86_constants(yg, yb, vr, vg, ug, ub);
}

// Y: round(1.164 * 64 * 256 * 256 / 257) and 1.164 * 64 * -16 + 32, as libyuv.
alignas(32) constexpr libyuv::YuvConstants kYuvH709Exact = x86_constants(18997, -1160, 135, 14, 34, 115);
alignas(32) constexpr libyuv::YuvConstants kYvuH709Exact = x86_mirrored(18997, -1160, 135, 14, 34, 115);
alignas(32) constexpr libyuv::YuvConstants kYuv2020Exact = x86_constants(19003, -1160, 137, 12, 42, 107);
alignas(32) constexpr libyuv::YuvConstants kYvu2020Exact = x86_mirrored(19003, -1160, 137, 12, 42, 107);
#define KEST_YUV_H709 kYuvH709Exact
#define KEST_YVU_H709 kYvuH709Exact
#define KEST_YUV_2020 kYuv2020Exact
#define KEST_YVU_2020 kYvu2020Exact
#else
#define KEST_YUV_H709 libyuv::kYuvH709Constants
#define KEST_YVU_H709 libyuv::kYvuH709Constants
#define KEST_YUV_2020 libyuv::kYuv2020Constants
#define KEST_YVU_2020 libyuv::kYvu2020Constants
#endif

const libyuv::YuvConstants* constants_of(Format f) {
    const bool mirrored = f.order == ByteOrder::Rgba;
    const bool full = f.range == Range::Full;
    switch (f.matrix) {
        case Matrix::Bt709:
            if (full) return mirrored ? &libyuv::kYvuF709Constants : &libyuv::kYuvF709Constants;
            return mirrored ? &KEST_YVU_H709 : &KEST_YUV_H709;
        case Matrix::Bt2020:
            if (full) return mirrored ? &libyuv::kYvuV2020Constants : &libyuv::kYuvV2020Constants;
            return mirrored ? &KEST_YVU_2020 : &KEST_YUV_2020;
        case Matrix::Bt601:
            break;
    }
    if (full) return mirrored ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
    return mirrored ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
}

Picture picture_of(Plane y, Plane u_or_uv, Plane v, int width, int height) { return {{y, u_or_uv, v}, width, height}; }

const Converter& limited_bt601(Layout layout, ByteOrder order) {
    static const Converter nv12_rgba({Layout::Nv12, Matrix::Bt601, Range::Limited, ByteOrder::Rgba});
    static const Converter nv12_bgra({Layout::Nv12, Matrix::Bt601, Range::Limited, ByteOrder::Bgra});
    static const Converter i420_rgba({Layout::I420, Matrix::Bt601, Range::Limited, ByteOrder::Rgba});
    static const Converter i420_bgra({Layout::I420, Matrix::Bt601, Range::Limited, ByteOrder::Bgra});
    if (layout == Layout::Nv12) return order == ByteOrder::Rgba ? nv12_rgba : nv12_bgra;
    return order == ByteOrder::Rgba ? i420_rgba : i420_bgra;
}

}  // namespace

Converter::Converter(Format format)
    : format_(format), rows_(rows_function(format.layout, format.order)), constants_(constants_of(format)) {
    // libyuv detects the CPU on first use; doing it here keeps that one-time
    // write off the threads that later convert bands side by side.
    libyuv::InitCpuFlags();
}

Status Converter::check(const Picture& picture, const Destination& dst) const {
    const int width = picture.width;
    const int height = picture.height;
    if (width <= 0 || height <= 0) return failf("Invalid image size {}x{}", width, height);
    if (format_.layout == Layout::P010 && format_.order == ByteOrder::Rgba &&
        static_cast<std::size_t>(chroma_count(width)) * 4 > kP010ScratchBytes) {
        return failf("P010 picture too wide: {} pixels", width);
    }
    const auto shapes = shapes_of(format_.layout, width, height);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (shapes[i].name == nullptr) continue;
        if (auto s = check_plane(picture.planes[i], shapes[i], has_16_bit_samples(format_.layout)); !s) return s;
    }
    return check_destination(dst, width, height);
}

void Converter::convert_rows(const Picture& picture, int first_row, int rows, const Destination& dst) const {
    if (rows <= 0) return;
    rows_(picture, first_row, rows, dst, constants_);
}

Status Converter::convert(const Picture& picture, const Destination& dst) const {
    if (auto s = check(picture, dst); !s) return s;
    convert_rows(picture, 0, picture.height, dst);
    return {};
}

Status nv12_to_rgba(Plane y, Plane uv, int width, int height, Destination dst) {
    return limited_bt601(Layout::Nv12, ByteOrder::Rgba).convert(picture_of(y, uv, {}, width, height), dst);
}

Status nv12_to_bgra(Plane y, Plane uv, int width, int height, Destination dst) {
    return limited_bt601(Layout::Nv12, ByteOrder::Bgra).convert(picture_of(y, uv, {}, width, height), dst);
}

Status i420_to_rgba(Plane y, Plane u, Plane v, int width, int height, Destination dst) {
    return limited_bt601(Layout::I420, ByteOrder::Rgba).convert(picture_of(y, u, v, width, height), dst);
}

Status i420_to_bgra(Plane y, Plane u, Plane v, int width, int height, Destination dst) {
    return limited_bt601(Layout::I420, ByteOrder::Bgra).convert(picture_of(y, u, v, width, height), dst);
}

}  // namespace kest::yuv

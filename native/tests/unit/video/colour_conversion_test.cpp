/*
 * Checks the conversion of YUV pictures to RGBA and BGRA, from single pixels in the scalar
 * fallback up to whole decoded clips. PlanarPicture supplies varying samples that are compared
 * with bt601_pixel or with libyuv's output, while FlatPicture supplies one colour in any layout
 * for comparison with the floating-point equations in reference_rgb. The limit tests hand over
 * planes and destinations that are slightly too small or misshapen and expect a refusal. The clip
 * tests reach one shared patch check by two routes: VideoDecoder feeding the harness sink, or
 * FFmpeg decoding directly, semi_planar_copy rearranging the last frame and present_frame showing
 * it. Pictures own their samples and the planes only point into them, so a picture has to outlive
 * its planes.
 */
#include "platform/yuv.h"
#include "present_harness.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/video/bt601_fallback.h"
#include "scrcpy/video/frame_presenter.h"
#include "scrcpy/video/video_decoder.h"
#include "support/codec_streams.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace kest {
namespace {

// A planar 4:2:0 picture whose every chroma sample differs, so that a wrong
// chroma mapping (or a missed last column or row) shows.
struct PlanarPicture {
    int width;
    int height;
    // Both strides are wider than the samples they hold, so a converter that takes the width for
    // the stride drifts further off with each row.
    int y_stride;
    int c_stride;
    std::vector<std::uint8_t> y, u, v;

    // Chroma sizes round up, so an odd last column or row still has its own sample. A 7x5 picture
    // gets a Y stride of 10, a chroma stride of 4 + 5 = 9 and 3 chroma rows.
    PlanarPicture(int w, int h) : width(w), height(h), y_stride(w + 3), c_stride((w + 1) / 2 + 5) {
        const int ch = (h + 1) / 2;
        y.assign(static_cast<std::size_t>(y_stride) * h, 0);
        u.assign(static_cast<std::size_t>(c_stride) * ch, 0);
        v.assign(static_cast<std::size_t>(c_stride) * ch, 0);
        // Luma stays within 30 to 219, U within 40 to 209 and V within 41 to 200. The padding
        // stays 0, outside all three ranges, so reading it by mistake gives a clearly different
        // colour.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[r * y_stride + c] = static_cast<std::uint8_t>(30 + (r * 37 + c * 11) % 190);
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < (w + 1) / 2; ++c) {
                u[r * c_stride + c] = static_cast<std::uint8_t>(40 + (r * 53 + c * 29) % 170);
                v[r * c_stride + c] = static_cast<std::uint8_t>(200 - (r * 31 + c * 43) % 160);
            }
    }
    // The accessors take the column first and the row second, in pixels. Chroma is not
    // interpolated: the four pixels of a 2x2 block share one sample, so pixel (6, 4) reads chroma
    // column 3, row 2.
    int Y(int c, int r) const { return y[r * y_stride + c]; }
    int U(int c, int r) const { return u[(r / 2) * c_stride + c / 2]; }
    int V(int c, int r) const { return v[(r / 2) * c_stride + c / 2]; }
    // The lengths count the padding of the last row too, which is more than a conversion needs.
    // The limits test cuts it off to find the exact minimum.
    yuv::Plane y_plane() const { return {y.data(), y.size(), y_stride}; }
    yuv::Plane u_plane() const { return {u.data(), u.size(), c_stride}; }
    yuv::Plane v_plane() const { return {v.data(), v.size(), c_stride}; }

    // The same picture with U and V interleaved.
    std::vector<std::uint8_t> uv() const {
        // A row here takes twice c_stride, so callers pass p.c_stride * 2 as the line size. They
        // also have to keep the returned vector alive for as long as a plane points into it.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(c_stride) * 2 * ((height + 1) / 2));
        for (int r = 0; r < (height + 1) / 2; ++r)
            for (int c = 0; c < (width + 1) / 2; ++c) {
                out[r * c_stride * 2 + 2 * c] = u[r * c_stride + c];
                out[r * c_stride * 2 + 2 * c + 1] = v[r * c_stride + c];
            }
        return out;
    }
};

// Checks every pixel against the integer reference, R,G,B at the given offsets.
void expect_matches_reference(const PlanarPicture& p, const std::vector<std::uint8_t>& out, int r_at, int b_at,
                              int tolerance) {
    // The output is expected without row padding. r_at and b_at are 0 and 2 for RGBA and the
    // reverse for BGRA, while green and alpha stay at 1 and 3. A failed ASSERT leaves only this
    // function, so one bad picture reports its first wrong pixel and not thousands.
    for (int row = 0; row < p.height; ++row) {
        for (int col = 0; col < p.width; ++col) {
            const auto rgb = bt601_pixel(p.Y(col, row), p.U(col, row), p.V(col, row));
            const std::uint8_t* px = &out[(row * p.width + col) * 4];
            ASSERT_LE(std::abs(px[r_at] - rgb[0]), tolerance) << col << "," << row;
            ASSERT_LE(std::abs(px[1] - rgb[1]), tolerance) << col << "," << row;
            ASSERT_LE(std::abs(px[b_at] - rgb[2]), tolerance) << col << "," << row;
            ASSERT_EQ(px[3], 255) << col << "," << row;
        }
    }
}

// One converter function to test: nv12 chooses interleaved or separate chroma, bgra the byte
// order. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct ConverterCase {
    const char* name;
    bool nv12;
    bool bgra;
};

using ConverterParam = std::tuple<ConverterCase, std::pair<int, int>>;

// Joins the operation and the size, for instance "nv12_rgba_321x241". GoogleTest needs the names
// within a suite to be unique, which the pair guarantees as long as no operation or size is listed
// twice.
std::string converter_case_name(const testing::TestParamInfo<ConverterParam>& info) {
    const ConverterCase& op = std::get<0>(info.param);
    const auto& size = std::get<1>(info.param);
    return std::string(op.name) + "_" + std::to_string(size.first) + "x" + std::to_string(size.second);
}

class YuvConverter : public testing::TestWithParam<ConverterParam> {};

TEST_P(YuvConverter, MatchesTheBt601ReferenceOverTheWholePicture) {
    const auto [op, size] = GetParam();
    const PlanarPicture p(size.first, size.second);
    // Starting from zero makes the alpha check meaningful: a pixel the converter skipped keeps
    // alpha 0 instead of 255.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4, 0);
    const yuv::Destination dst{out.data(), out.size(), p.width * 4};
    Status s;
    if (op.nv12) {
        // The plane below only points into this vector, so the conversion has to run inside this
        // block, before uv is destroyed.
        const auto uv = p.uv();
        const yuv::Plane uv_plane{uv.data(), uv.size(), p.c_stride * 2};
        s = op.bgra ? yuv::nv12_to_bgra(p.y_plane(), uv_plane, p.width, p.height, dst)
                    : yuv::nv12_to_rgba(p.y_plane(), uv_plane, p.width, p.height, dst);
    } else {
        s = op.bgra ? yuv::i420_to_bgra(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst)
                    : yuv::i420_to_rgba(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst);
    }
    ASSERT_TRUE(s) << s.error().message();
    // Three levels are allowed because the converters round differently from the integer
    // reference. An exchanged red and blue or a shifted chroma sample is far beyond that.
    expect_matches_reference(p, out, op.bgra ? 2 : 0, op.bgra ? 0 : 2, 3);
}

// Four operations times four sizes give 16 tests. 16x8 is even both ways, 321x241 leaves an odd
// column and row after a long run, 1x1 has a single chroma sample, and 3x5 is narrower than a
// vector step.
INSTANTIATE_TEST_SUITE_P(
    AllOperations, YuvConverter,
    testing::Combine(testing::Values(ConverterCase{"nv12_rgba", true, false}, ConverterCase{"nv12_bgra", true, true},
                                     ConverterCase{"i420_rgba", false, false},
                                     ConverterCase{"i420_bgra", false, true}),
                     testing::Values(std::pair{16, 8}, std::pair{321, 241}, std::pair{1, 1}, std::pair{3, 5})),
    converter_case_name);

TEST(YuvConverterLimits, RefusesPlanesOrDestinationTooSmall) {
    // The odd size makes the rounding up matter: the chroma planes of a 33x17 picture are 17x9
    // samples, so an interleaved row takes 34 bytes.
    const PlanarPicture p(33, 17);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(33) * 17 * 4);
    const auto uv = p.uv();
    const yuv::Destination dst{out.data(), out.size(), 33 * 4};
    const yuv::Plane y = p.y_plane(), u = p.u_plane(), v = p.v_plane();
    const yuv::Plane uvp{uv.data(), uv.size(), p.c_stride * 2};
    // Planes cut to exactly the bytes the picture needs (the last row without
    // its padding), then one byte less.
    auto exact = [](yuv::Plane plane, int row_bytes, int rows) {
        // For Y the stride is 36, so 36 * 16 + 33 = 609 bytes are enough although the vector holds
        // 612. U and V need 22 * 8 + 17 = 193 each, and the interleaved plane 44 * 8 + 34 = 386.
        return yuv::Plane{plane.data, static_cast<std::size_t>(plane.line_size) * (rows - 1) + row_bytes,
                          plane.line_size};
    };
    // Only the stated length shrinks and the memory behind it stays, so a converter that wrongly
    // accepts the plane fails the test without reading outside the vector.
    auto shorter = [](yuv::Plane plane) { return yuv::Plane{plane.data, plane.length - 1, plane.line_size}; };
    const yuv::Plane ey = exact(y, 33, 17), eu = exact(u, 17, 9), ev = exact(v, 17, 9), euv = exact(uvp, 34, 9);
    // The exact planes have to pass first. Otherwise the refusals below could come from a check
    // that is too strict by a few bytes.
    EXPECT_TRUE(yuv::i420_to_rgba(ey, eu, ev, 33, 17, dst));
    EXPECT_TRUE(yuv::nv12_to_rgba(ey, euv, 33, 17, dst));
    struct Case {
        const char* what;
        Status result;
    };
    // The conversions run while this array is built, and the results are judged afterwards. Each
    // row spoils one argument: a 33-pixel row gets a Y line of 32 bytes, and a destination row of
    // 132 bytes gets 131.
    const Case cases[] = {
        {"Y one byte short", yuv::i420_to_rgba(shorter(ey), eu, ev, 33, 17, dst)},
        {"U one byte short", yuv::i420_to_rgba(ey, shorter(eu), ev, 33, 17, dst)},
        {"V one byte short", yuv::i420_to_bgra(ey, eu, shorter(ev), 33, 17, dst)},
        {"UV one byte short", yuv::nv12_to_rgba(ey, shorter(euv), 33, 17, dst)},
        {"Y line shorter than a row", yuv::nv12_to_bgra({y.data, y.length, 32}, uvp, 33, 17, dst)},
        {"negative line size", yuv::i420_to_rgba({y.data, y.length, -y.line_size}, u, v, 33, 17, dst)},
        {"missing plane", yuv::i420_to_rgba(y, {nullptr, 0, 0}, v, 33, 17, dst)},
        {"destination one byte short", yuv::i420_to_rgba(y, u, v, 33, 17, {out.data(), out.size() - 1, 33 * 4})},
        {"destination row too short", yuv::nv12_to_rgba(y, uvp, 33, 17, {out.data(), out.size(), 33 * 4 - 1})},
        {"zero size", yuv::i420_to_rgba(y, u, v, 0, 17, dst)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result) << c.what;
    }
}

// The expected colour is in R, G, B order. The test exchanges the outer two for BGRA.
struct PixelCase {
    int y, u, v;
    std::array<std::uint8_t, 3> rgb;
};

TEST(Bt601Fallback, ArithmeticPoints) {
    // Limited range maps Y 16 to 0 and 235 to 255, so grey 126 gives (126 - 16) * 255 / 219 = 128.
    // Y 0 and 255 lie outside that range and have to clamp to black and white instead of wrapping
    // round. The two coloured rows are pure red and pure blue.
    const PixelCase cases[] = {
        {16, 128, 128, {0, 0, 0}},     {235, 128, 128, {255, 255, 255}}, {0, 128, 128, {0, 0, 0}},
        {81, 90, 240, {255, 0, 0}},    {41, 240, 110, {0, 0, 255}},      {255, 128, 128, {255, 255, 255}},
        {126, 128, 128, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        // Through the converter itself, once per byte order.
        for (bool bgra : {false, true}) {
            const std::uint8_t y[1] = {static_cast<std::uint8_t>(c.y)};
            const std::uint8_t u[1] = {static_cast<std::uint8_t>(c.u)};
            const std::uint8_t v[1] = {static_cast<std::uint8_t>(c.v)};
            std::array<std::uint8_t, 4> out{};
            // One pixel with planes of exactly one byte is the smallest valid picture: half a
            // chroma block still counts as a whole sample.
            convert_bt601_scalar({y, 1, 1}, {u, 1, 1}, {v, 1, 1}, 1, 1, out, bgra);
            const std::array<std::uint8_t, 4> expected =
                bgra ? std::array<std::uint8_t, 4>{c.rgb[2], c.rgb[1], c.rgb[0], 255}
                     : std::array<std::uint8_t, 4>{c.rgb[0], c.rgb[1], c.rgb[2], 255};
            EXPECT_EQ(out, expected) << "Y " << c.y << " U " << c.u << " V " << c.v << " bgra " << bgra;
        }
    }
}

TEST(Bt601Fallback, OddSizeIsConvertedCompletelyWithTheRightChroma) {
    const PlanarPicture p(7, 5);
    std::vector<std::uint8_t> out(7 * 5 * 4, 0);
    convert_bt601_scalar(p.y_plane(), p.u_plane(), p.v_plane(), 7, 5, out, false);
    // No tolerance here: the scalar converter has to give exactly the values of bt601_pixel, up to
    // the odd last column and row.
    expect_matches_reference(p, out, 0, 2, 0);
}

TEST(Bt601Fallback, StopsAtTheFirstRowOutsideAPlaneAndLeavesTheRest) {
    const PlanarPicture p(6, 6);
    // 0xEE marks bytes that were not written. A converted pixel has alpha 255, so the alpha of a
    // row's first pixel is enough to tell whether the row was reached.
    std::vector<std::uint8_t> out(6 * 6 * 4, 0xEE);
    // The Y plane covers only the first three rows and a half.
    const yuv::Plane y{p.y.data(), static_cast<std::size_t>(p.y_stride) * 3 + 3, p.y_stride};
    // The Y stride is 9, so the plane ends at byte 30, while the fourth row needs bytes 27 to 32.
    // A row that is only partly covered is skipped whole, which leaves three converted rows of 24
    // output bytes each.
    convert_bt601_scalar(y, p.u_plane(), p.v_plane(), 6, 6, out, false);
    for (int row = 0; row < 6; ++row) {
        const bool converted = row < 3;
        EXPECT_EQ(out[row * 24 + 3], converted ? 255 : 0xEE) << row;
    }
    // A destination that ends inside the second row: only the first is written.
    std::vector<std::uint8_t> small(6 * 4 + 10, 0xEE);
    // The destination has 34 bytes and the second row would need bytes 24 to 47, so conversion has
    // to stop after the first.
    convert_bt601_scalar(p.y_plane(), p.u_plane(), p.v_plane(), 6, 6, small, true);
    EXPECT_EQ(small[3], 255);
    EXPECT_EQ(small[24 + 3], 0xEE);
    // Missing chroma: nothing is written and nothing is read.
    std::vector<std::uint8_t> none(6 * 6 * 4, 0xEE);
    convert_bt601_scalar(p.y_plane(), {nullptr, 0, 0}, p.v_plane(), 6, 6, none, false);
    EXPECT_EQ(none, std::vector<std::uint8_t>(6 * 6 * 4, 0xEE));
}

// Untagged limited-range 8-bit pictures come out exactly as libyuv's plain
// BT.601 routines write them.
TEST(YuvConverter, Bt601LimitedIsByteForByteLibyuvsDefault) {
    // The odd width leaves pixels over after the vector loops, and the odd height a last row
    // without a partner, so those paths are compared too.
    const PlanarPicture p(1921, 35);
    const auto uv = p.uv();
    const yuv::Plane uv_plane{uv.data(), uv.size(), p.c_stride * 2};
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height * 4;
    std::vector<std::uint8_t> ours(n), theirs(n);
    const yuv::Destination dst{ours.data(), n, p.width * 4};
    const int stride = p.width * 4;
    auto run = [&](const char* name, auto convert, auto reference) {
        // The two buffers start out different, so a pair of conversions that both leave a byte
        // untouched cannot compare equal.
        std::fill(ours.begin(), ours.end(), 0);
        std::fill(theirs.begin(), theirs.end(), 1);
        // An ASSERT inside the lambda returns from the lambda only, so the remaining formats are
        // still tried after a failure.
        ASSERT_TRUE(convert()) << name;
        ASSERT_EQ(reference(), 0) << name;
        EXPECT_TRUE(ours == theirs) << name;
    };
    run(
        "I420 RGBA", [&] { return yuv::i420_to_rgba(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst); },
        [&] {
            // libyuv names its formats from the highest byte of a little-endian word down, so its
            // ABGR is R, G, B, A in memory and its ARGB is B, G, R, A. That is why the names look
            // reversed beside ours.
            return libyuv::I420ToABGR(p.y.data(), p.y_stride, p.u.data(), p.c_stride, p.v.data(), p.c_stride,
                                      theirs.data(), stride, p.width, p.height);
        });
    run(
        "I420 BGRA", [&] { return yuv::i420_to_bgra(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst); },
        [&] {
            return libyuv::I420ToARGB(p.y.data(), p.y_stride, p.u.data(), p.c_stride, p.v.data(), p.c_stride,
                                      theirs.data(), stride, p.width, p.height);
        });
    run(
        "NV12 RGBA", [&] { return yuv::nv12_to_rgba(p.y_plane(), uv_plane, p.width, p.height, dst); },
        [&] {
            return libyuv::NV12ToABGR(p.y.data(), p.y_stride, uv.data(), p.c_stride * 2, theirs.data(), stride,
                                      p.width, p.height);
        });
    run(
        "NV12 BGRA", [&] { return yuv::nv12_to_bgra(p.y_plane(), uv_plane, p.width, p.height, dst); },
        [&] {
            return libyuv::NV12ToARGB(p.y.data(), p.y_stride, uv.data(), p.c_stride * 2, theirs.data(), stride,
                                      p.width, p.height);
        });
}

// The colour a flat Y, U, V sample gives by the textbook equations.
std::array<int, 3> reference_rgb(yuv::Matrix matrix, yuv::Range range, int bits, int y, int u, int v) {
    // These are the weights of red and blue in luma, BT.601 unless one of the next two lines
    // replaces them. Green's weight is what remains up to 1.
    double kr = 0.299, kb = 0.114;
    if (matrix == yuv::Matrix::Bt709) kr = 0.2126, kb = 0.0722;
    if (matrix == yuv::Matrix::Bt2020) kr = 0.2627, kb = 0.0593;
    // In limited range the 10-bit codes are four times the 8-bit ones: black 64, white 940,
    // neutral chroma 512. Full-range luma is the exception and divides by 1023, not by 1020, hence
    // the separate value for top.
    const double scale = bits == 10 ? 4.0 : 1.0;
    const double centre = 128 * scale;
    const bool full = range == yuv::Range::Full;
    const double top = bits == 10 ? 1023 : 255;
    const double luma = full ? y / top : (y - 16 * scale) / (219 * scale);
    const double cb = (u - centre) / (full ? 255 * scale : 224 * scale);
    const double cr = (v - centre) / (full ? 255 * scale : 224 * scale);
    // Undoes the definitions of Cr and Cb, then solves the luma sum for green. For BT.601 limited
    // 81, 90, 240: luma = 65 / 219 = 0.297 and cr = 0.5, so r = 0.297 + 1.402 * 0.5 = 0.998, which
    // becomes 254, while green and blue come out slightly negative and become 0.
    const double r = luma + 2 * (1 - kr) * cr;
    const double b = luma + 2 * (1 - kb) * cb;
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    // Clamping waits until here because green is computed from r and b. Clipping those two earlier
    // would shift green for colours outside the RGB range.
    auto byte = [](double x) { return static_cast<int>(std::lround(std::clamp(x * 255, 0.0, 255.0))); };
    return {byte(r), byte(g), byte(b)};
}

// A picture of one flat colour in any of the layouts, small but wide enough
// for libyuv's vector loops and their remainder.
struct FlatPicture {
    static constexpr int kWidth = 37;
    static constexpr int kHeight = 5;
    std::vector<std::uint16_t> storage[3];  // 16-bit units keep 16-bit planes aligned
    // Its planes point into storage. A copied FlatPicture would still refer to the first object's
    // memory, so build one in place and keep it while its picture is in use.
    yuv::Picture picture;

    // The sample values have to be in the depth of the layout, 0 to 255 or 0 to 1023. The
    // constructor shifts them for P010 but does not scale them.
    FlatPicture(yuv::Layout layout, int y, int u, int v) {
        const bool wide = layout == yuv::Layout::P010 || layout == yuv::Layout::I010;
        const bool interleaved = layout == yuv::Layout::Nv12 || layout == yuv::Layout::P010;
        const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
        // P010 keeps its 10 bits at the top of each sample.
        const int shift = layout == yuv::Layout::P010 ? 6 : 0;
        // Fills one plane with the values repeated along each row. For interleaved chroma the list
        // is {u, v} and a row has 38 samples, an even number, so each row starts with U again.
        auto plane = [&](int index, int samples, int rows, std::initializer_list<int> values) {
            std::vector<std::uint8_t> bytes;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < samples; ++c) {
                    // Samples are written low byte first. For P010 a value of 512 becomes 512 << 6
                    // = 32768, stored as the bytes 0x00 and 0x80.
                    const int value = std::data(values)[c % values.size()] << shift;
                    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
                    if (wide) bytes.push_back(static_cast<std::uint8_t>(value >> 8));
                }
            // Rounds up to whole 16-bit units: the 8-bit Y plane has 37 * 5 = 185 bytes and takes
            // 93 units. The plane still reports 185, so the spare byte is not part of the picture.
            storage[index].resize((bytes.size() + 1) / 2);
            std::memcpy(storage[index].data(), bytes.data(), bytes.size());
            picture.planes[static_cast<std::size_t>(index)] = {reinterpret_cast<const std::uint8_t*>(storage[index].data()),
                                                               bytes.size(), static_cast<int>(bytes.size()) / rows};
        };
        picture.width = kWidth;
        picture.height = kHeight;
        plane(0, kWidth, kHeight, {y});
        if (interleaved) {
            plane(1, cw * 2, ch, {u, v});
        } else {
            plane(1, cw, ch, {u});
            plane(2, cw, ch, {v});
        }
    }
};

struct FlatColour {
    int y, u, v;  // 8-bit values; 10-bit pictures use four times these plus 2
};

// Every layout, matrix, range and byte order against the equations: a wrong
// constant set, exchanged chroma or a misread 10-bit sample shows at once.
TEST(YuvConverter, EveryFormatMatchesTheEquationsOfItsMatrixAndRange) {
    // The last two are a saturated yellow and blue that no matrix clips: they
    // show a blue coefficient that is off.
    const FlatColour colours[] = {{128, 128, 128}, {81, 90, 240},   {145, 54, 34},  {41, 240, 110}, {200, 100, 160},
                                  {30, 140, 120},  {16, 128, 128},  {235, 128, 128}, {190, 36, 137}, {70, 212, 118}};
    const yuv::Layout layouts[] = {yuv::Layout::Nv12, yuv::Layout::I420, yuv::Layout::P010, yuv::Layout::I010};
    const yuv::Matrix matrices[] = {yuv::Matrix::Bt601, yuv::Matrix::Bt709, yuv::Matrix::Bt2020};
    constexpr int kTolerance = 4;  // libyuv's 6-bit chroma coefficients
    for (const auto layout : layouts)
        for (const auto matrix : matrices)
            for (const auto range : {yuv::Range::Limited, yuv::Range::Full})
                for (const auto order : {yuv::ByteOrder::Rgba, yuv::ByteOrder::Bgra}) {
                    // One converter serves all ten colours of its combination, so the test also
                    // shows that a conversion leaves nothing behind that affects the next.
                    const yuv::Converter converter({layout, matrix, range, order});
                    const bool ten_bit = layout == yuv::Layout::P010 || layout == yuv::Layout::I010;
                    for (const auto& c : colours) {
                        // The extra 2 sets a bit below the upper eight: 128 becomes 514. The
                        // reference gets the same deep values, so both sides describe the same
                        // sample.
                        auto deep = [&](int x) { return ten_bit ? x * 4 + 2 : x; };
                        const FlatPicture flat(layout, deep(c.y), deep(c.u), deep(c.v));
                        std::vector<std::uint8_t> out(FlatPicture::kWidth * FlatPicture::kHeight * 4, 0);
                        ASSERT_TRUE(converter.convert(flat.picture, {out.data(), out.size(), FlatPicture::kWidth * 4}));
                        const auto rgb =
                            reference_rgb(matrix, range, ten_bit ? 10 : 8, deep(c.y), deep(c.u), deep(c.v));
                        const int r_at = order == yuv::ByteOrder::Rgba ? 0 : 2;
                        // Red and blue sit at 0 and 2 in either order, so one offset gives the
                        // other.
                        const int b_at = 2 - r_at;
                        for (std::size_t i = 0; i < out.size(); i += 4) {
                            SCOPED_TRACE(testing::Message()
                                         << "layout " << static_cast<int>(layout) << " matrix "
                                         << static_cast<int>(matrix) << " full " << (range == yuv::Range::Full)
                                         << " bgra " << (order == yuv::ByteOrder::Bgra) << " YUV " << c.y << ","
                                         << c.u << "," << c.v << " pixel " << i / 4);
                            ASSERT_LE(std::abs(out[i + r_at] - rgb[0]), kTolerance);
                            ASSERT_LE(std::abs(out[i + 1] - rgb[1]), kTolerance);
                            ASSERT_LE(std::abs(out[i + b_at] - rgb[2]), kTolerance);
                            ASSERT_EQ(out[i + 3], 255);
                        }
                    }
                }
}

TEST(YuvConverterLimits, SixteenBitPlanesMustHoldWholeSamples) {
    const FlatPicture flat(yuv::Layout::I010, 512, 512, 512);
    const yuv::Converter converter({yuv::Layout::I010});
    std::vector<std::uint8_t> out(FlatPicture::kWidth * FlatPicture::kHeight * 4);
    const yuv::Destination dst{out.data(), out.size(), FlatPicture::kWidth * 4};
    // The unchanged picture has to pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(converter.check(flat.picture, dst));
    struct Case {
        const char* what;
        yuv::Picture picture;
    };
    Case odd_line{"odd line size", flat.picture};
    odd_line.picture.planes[1].line_size += 1;
    // The longer lines would need more bytes, so the stated length grows as well and the odd line
    // size stays the point of the case. The length now runs past the storage, so this picture may
    // be given to check() but not converted.
    odd_line.picture.planes[1].length += FlatPicture::kHeight;
    Case odd_start{"odd start", flat.picture};
    odd_start.picture.planes[0].data += 1;
    odd_start.picture.planes[0].length -= 1;
    Case short_row{"Y line shorter than a row of 16-bit samples", flat.picture};
    // A row of 37 samples needs 74 bytes. Taking the line size for a sample count would let this
    // through.
    short_row.picture.planes[0].line_size = FlatPicture::kWidth;  // bytes, not samples
    for (const auto& c : {odd_line, odd_start, short_row}) {
        EXPECT_FALSE(converter.check(c.picture, dst)) << c.what;
    }
}

// R, G, B, A from P010 goes through a stack buffer of 8192 chroma samples a row.
TEST(YuvConverterLimits, P010ToRgbaIsRefusedBeyond16384PixelsARow) {
    // 16384 pixels need exactly 8192 chroma samples and are the last width that fits. 16385 rounds
    // up to 8193.
    for (const int width : {16384, 16385}) {
        // 64 is black and 512 neutral chroma in 10-bit limited range, both moved up by six bits as
        // P010 stores them.
        std::vector<std::uint16_t> y(static_cast<std::size_t>(width) * 2, 64 << 6);
        std::vector<std::uint16_t> uv(static_cast<std::size_t>((width + 1) / 2) * 2, 512 << 6);
        const yuv::Picture picture{{yuv::Plane{reinterpret_cast<const std::uint8_t*>(y.data()), y.size() * 2, width * 2},
                                    yuv::Plane{reinterpret_cast<const std::uint8_t*>(uv.data()), uv.size() * 2,
                                               static_cast<int>(uv.size() * 2)},
                                    yuv::Plane{}},
                                   width, 1};
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * 4);
        const yuv::Destination dst{out.data(), out.size(), width * 4};
        const yuv::Converter rgba({yuv::Layout::P010, yuv::Matrix::Bt709});
        const yuv::Converter bgra({yuv::Layout::P010, yuv::Matrix::Bt709, yuv::Range::Limited, yuv::ByteOrder::Bgra});
        // Only the RGBA order has the limit. The BGRA conversion of the same picture has to
        // succeed at both widths, which shows that the picture itself is valid.
        EXPECT_EQ(static_cast<bool>(rgba.convert(picture, dst)), width == 16384) << width;
        EXPECT_TRUE(bgra.convert(picture, dst)) << width;
        EXPECT_EQ(out[3], 255);
    }
}

// Real 1920x1080 clips of eight flat patches (scripts/gen-test-streams.sh):
// the picture shown must match ffmpeg's own conversion of the same clip
// with the matrix and range the clip was made with.
struct ClipCase {
    // The file name also leads to the reference, which has ".rgb" appended, and to the name of the
    // test.
    const char* file;
    test::StreamCodec codec;
    AVCodecID codec_id;
    AVPixelFormat decoded;      // what FFmpeg's software decoder gives
    AVPixelFormat semi_planar;  // what a hardware decoder's download gives
    // GoogleTest finds this function through the argument's type and prints the file name in its
    // messages. Without it a failing case would be shown as raw bytes.
    friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.file; }
};

constexpr int kClipWidth = 1920;
constexpr int kClipHeight = 1080;
constexpr int kPatchColumns = 4;
constexpr int kPatchRows = 2;
constexpr int kClipTolerance = 4;  // libyuv's and ffmpeg's fixed-point arithmetic differ by a few levels

class ClipColours : public testing::TestWithParam<ClipCase> {
protected:
    // FFmpeg's log level belongs to the whole process, so it stays quiet for tests that run later
    // in the same one.
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }

    // ffmpeg's RGB at the middle of each patch, in row order.
    static std::vector<std::uint8_t> reference(const ClipCase& c) {
        return test::read_file(test::test_stream_path(std::string(c.file) + ".rgb"));
    }

    static void expect_patches_match(const LatestFrame& shown, const std::vector<std::uint8_t>& reference) {
        // The reference holds three bytes for each of the eight patches, 24 in all. This check
        // comes before the loop because the loop indexes the vector without looking at its size.
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(kPatchColumns * kPatchRows * 3))
            << "missing reference beside the clip";
        ASSERT_EQ(shown.width, static_cast<std::uint32_t>(kClipWidth));
        ASSERT_EQ(shown.height, static_cast<std::uint32_t>(kClipHeight));
        const auto px = shown.pixels->pixels();
        for (int row = 0; row < kPatchRows; ++row) {
            for (int col = 0; col < kPatchColumns; ++col) {
                // A patch is 480x540 pixels, so the points are at x 240, 720, 1200 and 1680 and y
                // 270 and 810. In the middle of a patch neither compression nor shared chroma
                // samples mix in a neighbour's colour.
                const int x = col * (kClipWidth / kPatchColumns) + kClipWidth / kPatchColumns / 2;
                const int y = row * (kClipHeight / kPatchRows) + kClipHeight / kPatchRows / 2;
                const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kClipWidth + x) * 4];
                const std::uint8_t* want = &reference[(row * kPatchColumns + col) * 3];
                // Channel k is compared with channel k, so the shown frame has to be R, G, B, A
                // without row padding.
                for (int k = 0; k < 3; ++k) {
                    EXPECT_LE(std::abs(p[k] - want[k]), kClipTolerance)
                        << "patch " << col << "," << row << " channel " << k << ": " << int(p[k]) << " against "
                        << int(want[k]);
                }
                EXPECT_EQ(p[3], 255);
            }
        }
    }
};

// The whole path: decoder, presenter, row bands on helper threads.
TEST_P(ClipColours, DecodedClipShowsFfmpegsColours) {
    const auto& c = GetParam();
    const auto units = test::load_access_units(c.file, c.codec);
    ASSERT_FALSE(units.empty()) << "missing clip " << test::test_stream_path(c.file);
    auto decoder = VideoDecoder::create(c.codec_id);
    ASSERT_TRUE(decoder);
    test::PresentHarness harness(3);
    for (const auto& unit : units) {
        auto sink = harness.sink();
        ASSERT_TRUE(decoder->decode(unit, false, sink));
    }
    // Makes sure that the clip really exercises the format it stands for. With another decoded
    // format the colours could still match while the intended path went untested.
    EXPECT_EQ(decoder->last_pixel_format(), c.decoded) << av_get_pix_fmt_name(c.decoded);
    ASSERT_TRUE(harness.latest());
    expect_patches_match(*harness.latest(), reference(c));
}

// The last frame of the clip, decoded by FFmpeg directly.
AvFramePtr last_decoded_frame(const ClipCase& c) {
    // Any failure gives an empty pointer, which the calling test reports. That includes a clip
    // that yields no frame at all.
    const AVCodec* codec = avcodec_find_decoder(c.codec_id);
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_open2(context.get(), codec, nullptr) < 0) return {};
    AvPacketPtr packet(av_packet_alloc());
    AvFramePtr frame(av_frame_alloc());
    AvFramePtr last(av_frame_alloc());
    auto take_frames = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            // av_frame_move_ref overwrites its target without releasing it, so the previous frame
            // has to be dropped first or its buffers would leak.
            av_frame_unref(last.get());
            av_frame_move_ref(last.get(), frame.get());
        }
    };
    for (const auto& unit : test::load_access_units(c.file, c.codec)) {
        // The bytes are copied into a packet from FFmpeg's own allocator because decoders may read
        // a little past the end of the data, and av_new_packet adds the padding for that.
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) return {};
        std::copy(unit.begin(), unit.end(), packet->data);
        (void)avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        // Taking every ready frame after each packet keeps the decoder able to accept the next
        // one.
        take_frames();
    }
    (void)avcodec_send_packet(context.get(), nullptr);
    // The null packet above tells the decoder that the input has ended. Frames it held back for
    // reordering come out only now, and the last one shown is among them.
    take_frames();
    return last->width > 0 ? std::move(last) : AvFramePtr{};
}

// The planar frame rewritten with interleaved chroma (NV12 from 8-bit, P010
// with its 10 bits moved to the top from 10-bit), tags kept: what a download
// from a hardware decoder delivers.
AvFramePtr semi_planar_copy(const AVFrame& planar, AVPixelFormat format) {
    AvFramePtr out(av_frame_alloc());
    // Format and size have to be set before av_frame_get_buffer, which computes the planes from
    // them.
    out->format = format;
    out->width = planar.width;
    out->height = planar.height;
    out->color_range = planar.color_range;
    out->colorspace = planar.colorspace;
    if (av_frame_get_buffer(out.get(), 0) < 0) return {};
    // The target format also decides how the source is read: P010 expects 10-bit planar input and
    // NV12 8-bit. Another pairing would misread the samples.
    const bool wide = format == AV_PIX_FMT_P010LE;
    auto sample = [&](const std::uint8_t* row, int i) {
        if (!wide) return static_cast<int>(row[i]);
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return static_cast<int>(v);
    };
    auto store = [&](std::uint8_t* row, int i, int value) {
        if (!wide) {
            row[i] = static_cast<std::uint8_t>(value);
            return;
        }
        // I010 samples have their value in the low bits and P010 in the high ones: 940 becomes 940
        // << 6 = 60160. The largest, 1023, gives 65472 and still fits in 16 bits.
        const auto v = static_cast<std::uint16_t>(value << 6);
        std::memcpy(row + 2 * i, &v, 2);
    };
    for (int r = 0; r < planar.height; ++r) {
        // Each frame has its own line size, often with padding and not the same on both sides, so
        // rows are located separately in source and target.
        const std::uint8_t* in = planar.data[0] + static_cast<std::ptrdiff_t>(r) * planar.linesize[0];
        std::uint8_t* o = out->data[0] + static_cast<std::ptrdiff_t>(r) * out->linesize[0];
        for (int i = 0; i < planar.width; ++i) store(o, i, sample(in, i));
    }
    // Rounds up like the width below, so an odd last row or column keeps its chroma.
    for (int r = 0; r < (planar.height + 1) / 2; ++r) {
        const std::uint8_t* u = planar.data[1] + static_cast<std::ptrdiff_t>(r) * planar.linesize[1];
        const std::uint8_t* v = planar.data[2] + static_cast<std::ptrdiff_t>(r) * planar.linesize[2];
        std::uint8_t* o = out->data[1] + static_cast<std::ptrdiff_t>(r) * out->linesize[1];
        for (int i = 0; i < (planar.width + 1) / 2; ++i) {
            store(o, 2 * i, sample(u, i));
            store(o, 2 * i + 1, sample(v, i));
        }
    }
    return out;
}

TEST_P(ClipColours, HardwareDownloadLayoutShowsTheSameColours) {
    const auto& c = GetParam();
    const auto planar = last_decoded_frame(c);
    ASSERT_TRUE(planar) << "missing clip " << test::test_stream_path(c.file);
    // The planar format has to be the expected one before the copy, because semi_planar_copy
    // derives the sample width from the target format alone.
    ASSERT_EQ(planar->format, c.decoded);
    auto semi_planar = semi_planar_copy(*planar, c.semi_planar);
    ASSERT_TRUE(semi_planar);
    if (c.decoded == AV_PIX_FMT_YUVJ420P) {
        // A hardware decoder signals full range in the frame, not in the format.
        semi_planar->color_range = AVCOL_RANGE_JPEG;
    }
    test::PresentHarness harness(3);
    auto sink = harness.sink();
    // The frame goes straight to the presenter, so this test covers the semi-planar layouts
    // without needing a hardware decoder.
    present_frame(sink, *semi_planar);
    ASSERT_TRUE(harness.latest());
    expect_patches_match(*harness.latest(), reference(c));
}

INSTANTIATE_TEST_SUITE_P(
    Clips, ClipColours,
    testing::Values(
        ClipCase{"colour_untagged.h264", test::StreamCodec::H264, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P,
                 AV_PIX_FMT_NV12},
        ClipCase{"colour_full_range.h264", test::StreamCodec::H264, AV_CODEC_ID_H264, AV_PIX_FMT_YUVJ420P,
                 AV_PIX_FMT_NV12},
        ClipCase{"colour_bt709.h264", test::StreamCodec::H264, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P,
                 AV_PIX_FMT_NV12},
        ClipCase{"colour_main10_bt2020.h265", test::StreamCodec::H265, AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE,
                 AV_PIX_FMT_P010LE},
        ClipCase{"colour_av1_10bit_bt709_full.obu", test::StreamCodec::AV1, AV_CODEC_ID_AV1,
                 AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE}),
    [](const auto& info) {
        // Dots are not allowed in test names, so "colour_bt709.h264" becomes "colour_bt709_h264".
        std::string name = info.param.file;
        for (auto& ch : name)
            if (ch == '.') ch = '_';
        return name;
    });

}  // namespace
}  // namespace kest

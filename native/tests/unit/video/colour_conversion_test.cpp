/*
 * Compares the picture converters with a per-pixel BT.601 reference, and checks the limits at
 * which they refuse their input. A synthetic 4:2:0 picture with padded rows feeds both the planar
 * and the interleaved form, so one set of expected values serves all four conversions. The scalar
 * fallback is tested separately: it must match the reference exactly, and where a plane or the
 * destination is too small it stops at a row boundary instead of refusing the whole picture.
 */
#include "platform/yuv.h"
#include "scrcpy/video/bt601_fallback.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace kest {
namespace {

// A planar 4:2:0 picture whose every chroma sample differs, so that a wrong
// chroma mapping (or a missed last column or row) shows.
struct PlanarPicture {
    int width;
    int height;
    // Strides are in bytes and wider than the visible row, so code that takes the width for the
    // stride reads padding and gives wrong pixels.
    int y_stride;
    int c_stride;
    std::vector<std::uint8_t> y, u, v;

    // Chroma sizes round up so that an odd last column or row has its own sample. A 33x17 picture
    // gets 17x9 chroma samples, a luma stride of 36 and a chroma stride of 22.
    PlanarPicture(int w, int h) : width(w), height(h), y_stride(w + 3), c_stride((w + 1) / 2 + 5) {
        const int ch = (h + 1) / 2;
        // The padding stays 0, a value that no visible sample has.
        y.assign(static_cast<std::size_t>(y_stride) * h, 0);
        u.assign(static_cast<std::size_t>(c_stride) * ch, 0);
        v.assign(static_cast<std::size_t>(c_stride) * ch, 0);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[r * y_stride + c] = static_cast<std::uint8_t>(30 + (r * 37 + c * 11) % 190);
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < (w + 1) / 2; ++c) {
                // The modulus keeps U within 40 to 209, and V below within 41 to 200, so the casts
                // never wrap.
                u[r * c_stride + c] = static_cast<std::uint8_t>(40 + (r * 53 + c * 29) % 170);
                v[r * c_stride + c] = static_cast<std::uint8_t>(200 - (r * 31 + c * 43) % 160);
            }
    }
    int Y(int c, int r) const { return y[r * y_stride + c]; }
    // Takes the column first, then the row. Halving both gives each 2x2 block of pixels one shared
    // sample, with no interpolation: columns 4 and 5 both read sample 2.
    int U(int c, int r) const { return u[(r / 2) * c_stride + c / 2]; }
    int V(int c, int r) const { return v[(r / 2) * c_stride + c / 2]; }
    yuv::Plane y_plane() const { return {y.data(), y.size(), y_stride}; }
    yuv::Plane u_plane() const { return {u.data(), u.size(), c_stride}; }
    yuv::Plane v_plane() const { return {v.data(), v.size(), c_stride}; }

    // The same picture with U and V interleaved.
    std::vector<std::uint8_t> uv() const {
        // Two chroma bytes per sample double the stride: at width 33 a row takes 44 bytes, of
        // which 34 are used.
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
    // The output is expected without row padding, 4 bytes per pixel. Green is at offset 1 and
    // alpha at 3 in both byte orders, so only red and blue need offsets from the caller.
    for (int row = 0; row < p.height; ++row) {
        for (int col = 0; col < p.width; ++col) {
            const auto rgb = bt601_pixel(p.Y(col, row), p.U(col, row), p.V(col, row));
            const std::uint8_t* px = &out[(row * p.width + col) * 4];
            // A failed ASSERT leaves just this helper, so a bad picture reports its first wrong
            // pixel and not thousands.
            ASSERT_LE(std::abs(px[r_at] - rgb[0]), tolerance) << col << "," << row;
            ASSERT_LE(std::abs(px[1] - rgb[1]), tolerance) << col << "," << row;
            ASSERT_LE(std::abs(px[b_at] - rgb[2]), tolerance) << col << "," << row;
            ASSERT_EQ(px[3], 255) << col << "," << row;
        }
    }
}

struct ConverterCase {
    const char* name;
    bool nv12;
    bool bgra;
};

using ConverterParam = std::tuple<ConverterCase, std::pair<int, int>>;

// Builds names such as "nv12_rgba_321x241". GoogleTest needs them unique and made of letters,
// digits and underscores.
std::string converter_case_name(const testing::TestParamInfo<ConverterParam>& info) {
    const ConverterCase& op = std::get<0>(info.param);
    const auto& size = std::get<1>(info.param);
    return std::string(op.name) + "_" + std::to_string(size.first) + "x" + std::to_string(size.second);
}

class YuvConverter : public testing::TestWithParam<ConverterParam> {};

TEST_P(YuvConverter, MatchesTheBt601ReferenceOverTheWholePicture) {
    const auto [op, size] = GetParam();
    const PlanarPicture p(size.first, size.second);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4, 0);
    const yuv::Destination dst{out.data(), out.size(), p.width * 4};
    Status s;
    if (op.nv12) {
        // The plane below points into this vector, so the conversion has to run inside the same
        // block.
        const auto uv = p.uv();
        const yuv::Plane uv_plane{uv.data(), uv.size(), p.c_stride * 2};
        s = op.bgra ? yuv::nv12_to_bgra(p.y_plane(), uv_plane, p.width, p.height, dst)
                    : yuv::nv12_to_rgba(p.y_plane(), uv_plane, p.width, p.height, dst);
    } else {
        s = op.bgra ? yuv::i420_to_bgra(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst)
                    : yuv::i420_to_rgba(p.y_plane(), p.u_plane(), p.v_plane(), p.width, p.height, dst);
    }
    ASSERT_TRUE(s) << s.error().message();
    // A difference of 3 per colour channel leaves room for converters that round differently from
    // the integer reference; alpha must still be exactly 255.
    expect_matches_reference(p, out, op.bgra ? 2 : 0, op.bgra ? 0 : 2, 3);
}

// Four operations times four sizes give 16 tests. The sizes cover an even picture, odd width and
// height together, and a single pixel with one chroma sample.
INSTANTIATE_TEST_SUITE_P(
    AllOperations, YuvConverter,
    testing::Combine(testing::Values(ConverterCase{"nv12_rgba", true, false}, ConverterCase{"nv12_bgra", true, true},
                                     ConverterCase{"i420_rgba", false, false},
                                     ConverterCase{"i420_bgra", false, true}),
                     testing::Values(std::pair{16, 8}, std::pair{321, 241}, std::pair{1, 1}, std::pair{3, 5})),
    converter_case_name);

TEST(YuvConverterLimits, RefusesPlanesOrDestinationTooSmall) {
    const PlanarPicture p(33, 17);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(33) * 17 * 4);
    const auto uv = p.uv();
    const yuv::Destination dst{out.data(), out.size(), 33 * 4};
    const yuv::Plane y = p.y_plane(), u = p.u_plane(), v = p.v_plane();
    const yuv::Plane uvp{uv.data(), uv.size(), p.c_stride * 2};
    // Planes cut to exactly the bytes the picture needs (the last row without
    // its padding), then one byte less.
    auto exact = [](yuv::Plane plane, int row_bytes, int rows) {
        // For 33x17 this gives 36 * 16 + 33 = 609 bytes of Y, 22 * 8 + 17 = 193 of U and of V, and
        // 44 * 8 + 34 = 386 of interleaved UV.
        return yuv::Plane{plane.data, static_cast<std::size_t>(plane.line_size) * (rows - 1) + row_bytes,
                          plane.line_size};
    };
    auto shorter = [](yuv::Plane plane) { return yuv::Plane{plane.data, plane.length - 1, plane.line_size}; };
    const yuv::Plane ey = exact(y, 33, 17), eu = exact(u, 17, 9), ev = exact(v, 17, 9), euv = exact(uvp, 34, 9);
    // The exact sizes have to be accepted first; otherwise the refusals one byte below would not
    // show where the limit lies.
    EXPECT_TRUE(yuv::i420_to_rgba(ey, eu, ev, 33, 17, dst));
    EXPECT_TRUE(yuv::nv12_to_rgba(ey, euv, 33, 17, dst));
    struct Case {
        const char* what;
        Status result;
    };
    // Each entry spoils one argument of an otherwise valid call. The limits are tight: a Y line of
    // 32 for 33 pixels, a destination row of 131 bytes where 132 are needed, and 2243 bytes in all
    // where 2244 are needed.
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

struct PixelCase {
    int y, u, v;
    std::array<std::uint8_t, 3> rgb;
};

TEST(Bt601Fallback, ArithmeticPoints) {
    // Luma runs from 16 for black to 235 for white, and values beyond either end are clamped. Y
    // 126 with neutral chroma gives (126 - 16) * 255 / 219, about 128.1, so 128.
    const PixelCase cases[] = {
        {16, 128, 128, {0, 0, 0}},     {235, 128, 128, {255, 255, 255}}, {0, 128, 128, {0, 0, 0}},
        {81, 90, 240, {255, 0, 0}},    {41, 240, 110, {0, 0, 255}},      {255, 128, 128, {255, 255, 255}},
        {126, 128, 128, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        // Through the converter itself, once per byte order.
        for (bool bgra : {false, true}) {
            // A 1x1 picture needs one sample per plane, with length and stride both 1.
            const std::uint8_t y[1] = {static_cast<std::uint8_t>(c.y)};
            const std::uint8_t u[1] = {static_cast<std::uint8_t>(c.u)};
            const std::uint8_t v[1] = {static_cast<std::uint8_t>(c.v)};
            std::array<std::uint8_t, 4> out{};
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
    // The tolerance is 0 because the fallback has to give the same integers as bt601_pixel. The
    // 7x5 size makes the last column and row use chroma samples of their own.
    expect_matches_reference(p, out, 0, 2, 0);
}

TEST(Bt601Fallback, StopsAtTheFirstRowOutsideAPlaneAndLeavesTheRest) {
    const PlanarPicture p(6, 6);
    std::vector<std::uint8_t> out(6 * 6 * 4, 0xEE);
    // The Y plane covers only the first three rows and a half.
    const yuv::Plane y{p.y.data(), static_cast<std::size_t>(p.y_stride) * 3 + 3, p.y_stride};
    // The Y stride is 9, so the plane ends after 3 * 9 + 3 = 30 bytes. Row 3 would need bytes 27
    // to 32 and is therefore left out as a whole, including the three pixels that are present.
    convert_bt601_scalar(y, p.u_plane(), p.v_plane(), 6, 6, out, false);
    for (int row = 0; row < 6; ++row) {
        const bool converted = row < 3;
        // Conversion sets alpha to 255, so the alpha of a row's first pixel tells whether the row
        // was written or still holds the 0xEE fill.
        EXPECT_EQ(out[row * 24 + 3], converted ? 255 : 0xEE) << row;
    }
    // A destination that ends inside the second row: only the first is written.
    std::vector<std::uint8_t> small(6 * 4 + 10, 0xEE);
    convert_bt601_scalar(p.y_plane(), p.u_plane(), p.v_plane(), 6, 6, small, true);
    EXPECT_EQ(small[3], 255);
    // The second row has 10 of its 24 bytes, room for two full pixels, yet it stays untouched:
    // rows are written whole or not at all.
    EXPECT_EQ(small[24 + 3], 0xEE);
    // Missing chroma: nothing is written and nothing is read.
    std::vector<std::uint8_t> none(6 * 6 * 4, 0xEE);
    convert_bt601_scalar(p.y_plane(), {nullptr, 0, 0}, p.v_plane(), 6, 6, none, false);
    EXPECT_EQ(none, std::vector<std::uint8_t>(6 * 6 * 4, 0xEE));
}

}  // namespace
}  // namespace kest

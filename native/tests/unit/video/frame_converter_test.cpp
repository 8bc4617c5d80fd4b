/*
 * Checks how a decoded frame is mapped to a YUV format, how a converter is chosen and kept, how a
 * picture is cut into bands, and that conversion on several threads gives the same bytes as on
 * one. The mapping and choice tests use frames that carry only tags, since nothing reads their
 * pixels; the conversion tests fill real planes with a pattern. For those, converter_for comes
 * first, and its result goes to convert together with the same frame and a destination whose size
 * convert checks.
 */
#include "scrcpy/video/frame_converter.h"

#include "scrcpy/ffmpeg_ptr.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace kest {
namespace {

// The frame has no size and no planes, so it suits only calls that read the format and the colour
// tags.
AvFramePtr tagged_frame(AVPixelFormat format, AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED,
                        AVColorRange range = AVCOL_RANGE_UNSPECIFIED) {
    AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->colorspace = colorspace;
    f->color_range = range;
    return f;
}

TEST(YuvFormatOf, LayoutFromThePixelFormatMatrixAndRangeFromTheTags) {
    using yuv::Layout;
    using yuv::Matrix;
    using yuv::Range;
    struct Case {
        AVPixelFormat format;
        AVColorSpace colorspace;
        AVColorRange range;
        std::optional<yuv::Format> expected;
    };
    // Members left out of an expected Format take their defaults, so untagged frames and frames
    // tagged MPEG range expect the same value. YUVJ420P is full range by its pixel format alone,
    // even with the range tag unspecified.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, yuv::Format{Layout::I420}},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, yuv::Format{Layout::I420}},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, yuv::Format{Layout::I420}},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, yuv::Format{Layout::I420, Matrix::Bt709}},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG,
         yuv::Format{Layout::I420, Matrix::Bt709, Range::Full}},
        {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         yuv::Format{Layout::I420, Matrix::Bt601, Range::Full}},
        {AV_PIX_FMT_NV12, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG,
         yuv::Format{Layout::Nv12, Matrix::Bt601, Range::Full}},
        {AV_PIX_FMT_NV12, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, yuv::Format{Layout::Nv12, Matrix::Bt2020}},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_CL, AVCOL_RANGE_UNSPECIFIED,
         yuv::Format{Layout::I010, Matrix::Bt2020}},
        {AV_PIX_FMT_P010LE, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, yuv::Format{Layout::P010, Matrix::Bt709, Range::Full}},
        // Matrices libyuv has no constants for are shown as BT.601.
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE240M, AVCOL_RANGE_MPEG, yuv::Format{Layout::I420}},
        {AV_PIX_FMT_YUV422P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, std::nullopt},
        {AV_PIX_FMT_GRAY8, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, std::nullopt},
        {AV_PIX_FMT_YUV420P12LE, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, std::nullopt},
        {AV_PIX_FMT_D3D11, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto frame = tagged_frame(c.format, c.colorspace, c.range);
        const auto name = av_get_pix_fmt_name(c.format);
        EXPECT_EQ(yuv_format_of(*frame, false), c.expected) << name << " " << c.colorspace << " " << c.range;
        if (c.expected) {
            // Asking for BGRA may change the byte order and nothing else, so the second
            // expectation is derived from the first.
            auto bgra = *c.expected;
            bgra.order = yuv::ByteOrder::Bgra;
            EXPECT_EQ(yuv_format_of(*frame, true), bgra) << name;
        }
    }
}

// The presenter's tests check the warning for a format that cannot be read.
TEST(FrameConverter, ChoosesAgainOnlyWhenTheFormatChanges) {
    FrameConverter converter(0);
    const auto plain = tagged_frame(AV_PIX_FMT_YUV420P);
    const auto hd = tagged_frame(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709);
    const auto gray = tagged_frame(AV_PIX_FMT_GRAY8);
    // The pointer is kept only to compare identity: a second request with an unchanged format must
    // return the same converter, not an equal one built anew.
    const yuv::Converter* first = converter.converter_for(*plain, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(converter.converter_for(*plain, false), first) << "the same choice for the same format";
    const yuv::Converter* second = converter.converter_for(*hd, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->format().matrix, yuv::Matrix::Bt709);
    EXPECT_EQ(converter.converter_for(*plain, true)->format().order, yuv::ByteOrder::Bgra);
    EXPECT_EQ(converter.converter_for(*gray, false), nullptr);
    // Asked after the gray frame on purpose: a refused format must not stop the next readable one
    // from getting a converter. An untagged YUV420P frame without BGRA is the default Format.
    EXPECT_EQ(converter.converter_for(*plain, false)->format(), yuv::Format{});
}

TEST(FrameConverter, BandsStartOnEvenRowsAndCoverThePicture) {
    struct Case {
        int width, height;
        std::size_t threads;
        std::size_t bands;
    };
    // Four threads give 12 bands, three for each thread, but a picture can be too small for that:
    // 1920x1080 on 16 threads gets 30 bands rather than 48, and 320x240 stays in one piece. With 3
    // rows there are at most two bands, of 2 rows and 1 row.
    const Case cases[] = {
        {1920, 1080, 4, 12}, {1920, 1080, 1, 1}, {1920, 1080, 16, 30}, {320, 240, 4, 1},
        {1280, 721, 4, 12},  {262144, 3, 4, 2}, {262144, 1, 4, 1},     {1001, 1001, 8, 15},
    };
    for (const auto& c : cases) {
        const std::size_t bands = FrameConverter::band_count(c.width, c.height, c.threads);
        EXPECT_EQ(bands, c.bands) << c.width << "x" << c.height;
        const int rows = FrameConverter::band_rows(c.height, bands);
        // In 4:2:0 video two picture rows share one chroma row, so a band starting on an odd row
        // would begin in the middle of a chroma row.
        EXPECT_EQ(rows % 2, 0);
        // This and the next check pin the height from both sides. For 721 rows in 12 bands, 60
        // rows each would leave one row unconverted, and 66 would leave the last band empty, as 11
        // * 66 = 726; 62 satisfies both.
        EXPECT_GE(static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(bands), c.height);
        EXPECT_LT(static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(bands - 1), c.height)
            << "no empty band";
    }
}

// A frame whose every sample differs, in any of the four readable formats.
AvFramePtr patterned_frame(AVPixelFormat format, int width, int height) {
    AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    f->colorspace = AVCOL_SPC_BT709;
    // Format, width and height must be set before this call, which derives the plane sizes from
    // them. A fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const bool wide = format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_P010LE;
    // P010 keeps its ten bits at the top of each 16-bit word, while YUV420P10LE keeps them at the
    // bottom.
    const int shift = format == AV_PIX_FMT_P010LE ? 6 : 0;
    // NV12 and P010 have two planes, so the null third pointer ends the loop early.
    for (int plane = 0; plane < 3 && f->data[plane] != nullptr; ++plane) {
        // Chroma rows round up: 1001 picture rows need 501.
        const int rows = plane == 0 ? height : (height + 1) / 2;
        for (int r = 0; r < rows; ++r) {
            std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(r) * f->linesize[plane];
            const int samples = f->linesize[plane] / (wide ? 2 : 1);
            for (int c = 0; c < samples; ++c) {
                // Neighbours differ by 13 along a row and by 7 down a column, modulo the range, so
                // a band read one row or column off changes the output. Row 1, sample 2 of plane 1
                // is 7 + 26 + 61 = 94.
                const int value = (r * 7 + c * 13 + plane * 61) % (wide ? 1024 : 256);
                if (wide) {
                    const auto v = static_cast<std::uint16_t>(value << shift);
                    std::memcpy(row + 2 * c, &v, 2);
                } else {
                    row[c] = static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return f;
}

// Bands converted on four threads give exactly the picture that one pass on
// one thread gives, for every layout, byte order and an odd size.
TEST(FrameConverter, BandedConversionEqualsOnePass) {
    FrameConverter banded(3);
    FrameConverter single(0);
    // Three helpers and the calling thread make four threads. Without helpers both sides would run
    // the same way and the comparison would prove nothing.
    ASSERT_EQ(banded.helpers(), 3u);
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE};
    const std::pair<int, int> sizes[] = {{1920, 1080}, {1001, 1001}};
    for (const auto format : formats)
        for (const auto& [width, height] : sizes)
            for (const bool bgra : {false, true}) {
                SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << " " << width << "x" << height
                                                << " bgra " << bgra);
                const auto frame = patterned_frame(format, width, height);
                const std::size_t n = static_cast<std::size_t>(width) * height * 4;
                // Different fill values make a byte that neither conversion writes show up as a
                // mismatch.
                std::vector<std::uint8_t> by_bands(n, 1), by_one(n, 2);
                const yuv::Converter* conversion = banded.converter_for(*frame, bgra);
                ASSERT_NE(conversion, nullptr);
                ASSERT_TRUE(banded.convert(*conversion, *frame, by_bands));
                ASSERT_TRUE(single.convert(*single.converter_for(*frame, bgra), *frame, by_one));
                ASSERT_TRUE(by_bands == by_one);
            }
}

TEST(FrameConverter, RefusedFrameLeavesTheDestinationUntouched) {
    FrameConverter converter(3);
    const auto frame = patterned_frame(AV_PIX_FMT_YUV420P10LE, 1920, 1080);
    // One byte less than the picture needs. The format itself is readable, so converter_for
    // succeeds and the refusal has to come from convert.
    std::vector<std::uint8_t> out(1920u * 1080u * 4u - 1, 7);
    const yuv::Converter* conversion = converter.converter_for(*frame, false);
    ASSERT_NE(conversion, nullptr);
    EXPECT_FALSE(converter.convert(*conversion, *frame, out));
    // The size must be checked before any band is handed to a helper, or some rows would already
    // be overwritten here.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 7; }));
}

}  // namespace
}  // namespace kest

/*
 * Turns decoded frames into four-byte RGBA or BGRA pixels by cutting each into horizontal bands,
 * which BandWorkers runs on the helpers and the calling thread. converter_for() picks and caches
 * the conversion for a frame's format and colours; convert_then() checks the buffers, records the
 * job in bands_ and starts the batch, while convert() also waits for it. Running bands read both
 * bands_ and the conversion, so finish() comes before either is replaced here.
 */
#include "scrcpy/video/frame_converter.h"

#include "logging/log.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace kest {

namespace {

// Below this many pixels per band, taking a band costs more than it saves.
constexpr std::int64_t kMinBandPixels = 64 * 1024;
// Bands per thread: a helper that wakes late leaves its bands to the others.
constexpr std::size_t kBandsPerThread = 3;

// YUVJ420P shares its layout with YUV420P; the two differ in range, which yuv_format_of() settles.
std::optional<yuv::Layout> layout_of(int pixel_format) {
    switch (pixel_format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: return yuv::Layout::I420;
        case AV_PIX_FMT_NV12: return yuv::Layout::Nv12;
        case AV_PIX_FMT_YUV420P10LE: return yuv::Layout::I010;
        case AV_PIX_FMT_P010LE: return yuv::Layout::P010;
        default: return std::nullopt;
    }
}

yuv::Matrix matrix_of(int colorspace) {
    switch (colorspace) {
        case AVCOL_SPC_BT709: return yuv::Matrix::Bt709;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return yuv::Matrix::Bt2020;
        default: return yuv::Matrix::Bt601;  // signalled BT.601, unspecified or anything else
    }
}

// A length of 0 marks a plane that is absent, such as the third of NV12, or has a negative line
// size, which the cast to size_t would otherwise turn into a huge length.
std::size_t plane_length(const AVFrame& frame, int plane, int rows) {
    const int line_size = frame.linesize[plane];
    if (frame.data[plane] == nullptr || line_size <= 0 || rows <= 0) return 0;
    return static_cast<std::size_t>(line_size) * static_cast<std::size_t>(rows);
}

yuv::Plane plane_of(const AVFrame& frame, int plane, int rows) {
    return {frame.data[plane], plane_length(frame, plane, rows), frame.linesize[plane]};
}

yuv::Destination destination_of(const AVFrame& frame, std::span<std::uint8_t> dst) {
    return {dst.data(), dst.size(), frame.width * 4};
}

const char* pixel_format_name(int pixel_format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pixel_format));
    return name != nullptr ? name : "unknown";
}

}  // namespace

std::optional<yuv::Format> yuv_format_of(const AVFrame& frame, bool bgra) {
    const auto layout = layout_of(frame.format);
    if (!layout) return std::nullopt;
    // YUVJ420P means full range whatever color_range says; for other formats an unspecified range
    // counts as limited.
    const bool full = frame.format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
    return yuv::Format{*layout, matrix_of(frame.colorspace), full ? yuv::Range::Full : yuv::Range::Limited,
                       bgra ? yuv::ByteOrder::Bgra : yuv::ByteOrder::Rgba};
}

yuv::Picture picture_of(const AVFrame& frame) {
    // Rounded up, so an odd last row keeps its chroma: 1079 rows have 540 chroma rows.
    const int chroma_rows = (frame.height + 1) / 2;
    return {{plane_of(frame, 0, frame.height), plane_of(frame, 1, chroma_rows), plane_of(frame, 2, chroma_rows)},
            frame.width,
            frame.height};
}

FrameConverter::FrameConverter(std::size_t helpers) : workers_(helpers) {}

const yuv::Converter* FrameConverter::converter_for(const AVFrame& frame, bool bgra) {
    const FormatKey key{frame.format, frame.colorspace, frame.color_range, bgra};
    // An unsupported format is cached too, as a key with no converter, and yields null again
    // without a new lookup.
    if (key_ == key) return converter_ ? &*converter_ : nullptr;
    finish();  // the frame being converted may use the conversion replaced here
    key_ = key;
    converter_.reset();
    if (const auto format = yuv_format_of(frame, bgra)) {
        converter_.emplace(*format);
        return &*converter_;
    }
    // Kept apart from the key, so that a change of colours or byte order alone does not repeat the
    // warning.
    if (frame.format != warned_format_) {
        warned_format_ = frame.format;
        log_warn(log_target::kVideo, "Pixel format {} ({}) cannot be converted; its frames are not shown",
                 pixel_format_name(frame.format), frame.format);
    }
    return nullptr;
}

// The smallest of three limits wins. For 1920 x 1080 on 12 threads they are 36 by threads, 31 by
// size and 540 by rows, so 31 bands are wanted; that gives 35 rows each, rounded up to 36, and 30
// bands cover the picture.
std::size_t FrameConverter::band_count(int width, int height, std::size_t threads) {
    if (width <= 0 || height <= 0 || threads <= 1) return 1;
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    const auto by_size = static_cast<std::size_t>(std::max<std::int64_t>(1, pixels / kMinBandPixels));
    const auto by_rows = static_cast<std::size_t>((height + 1) / 2);  // two rows per band at least
    const std::size_t wanted = std::max<std::size_t>(1, std::min({threads * kBandsPerThread, by_size, by_rows}));
    // Even band heights may cover the picture in fewer bands.
    const int rows = band_rows(height, wanted);
    return static_cast<std::size_t>((height + rows - 1) / rows);
}

int FrameConverter::band_rows(int height, std::size_t bands) {
    const auto n = static_cast<int>(std::max<std::size_t>(1, bands));
    const int rows = (height + n - 1) / n;
    return rows + (rows % 2);  // even, so that every band starts on a chroma row
}

Status FrameConverter::check(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst) {
    return converter.check(picture_of(frame), destination_of(frame, dst));
}

Status FrameConverter::convert(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst) {
    auto started = convert_then(converter, frame, dst, nullptr, nullptr);
    finish();
    return started;
}

Status FrameConverter::convert_then(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst,
                                    BandWorkers::DoneFunction done, void* context) {
    // On failure nothing is started and `done` is not called; the caller learns of it from the
    // status alone.
    if (auto checked = check(converter, frame, dst); !checked) return checked;
    const yuv::Picture picture = picture_of(frame);
    const yuv::Destination out = destination_of(frame, dst);
    finish();  // its bands read bands_
    // The extra one is the calling thread, which takes bands as well.
    const std::size_t count = band_count(picture.width, picture.height, workers_.helpers() + 1);
    const int rows = band_rows(picture.height, count);
    // The planes and the destination are borrowed, not copied: they and the converter must stay
    // valid until the batch is over.
    bands_ = Bands{&converter, picture, out, rows, done, context};
    auto band = [](void* self, std::size_t i) {
        const Bands& b = static_cast<FrameConverter*>(self)->bands_;
        const int first = static_cast<int>(i) * b.rows;
        // The last band may be shorter: 1080 rows in 24 bands of 46 leave 22 for the one starting
        // at row 1058.
        b.converter->convert_rows(b.picture, first, std::min(b.rows, b.picture.height - first), b.out);
    };
    auto finished = [](void* self) {
        const Bands& b = static_cast<FrameConverter*>(self)->bands_;
        if (b.done) b.done(b.done_context);
    };
    workers_.start(count, band, this, finished);
    return {};
}

}  // namespace kest

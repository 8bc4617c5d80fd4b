#include "scrcpy/video/frame_converter.h"

#include "logging/log.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace kest {

namespace {

// Below this many pixels per band, waking a helper costs more than it saves.
constexpr std::int64_t kMinBandPixels = 256 * 1024;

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

std::size_t plane_length(const AVFrame& frame, int plane, int rows) {
    const int line_size = frame.linesize[plane];
    if (frame.data[plane] == nullptr || line_size <= 0 || rows <= 0) return 0;
    return static_cast<std::size_t>(line_size) * static_cast<std::size_t>(rows);
}

yuv::Plane plane_of(const AVFrame& frame, int plane, int rows) {
    return {frame.data[plane], plane_length(frame, plane, rows), frame.linesize[plane]};
}

const char* pixel_format_name(int pixel_format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pixel_format));
    return name != nullptr ? name : "unknown";
}

}  // namespace

std::optional<yuv::Format> yuv_format_of(const AVFrame& frame, bool bgra) {
    const auto layout = layout_of(frame.format);
    if (!layout) return std::nullopt;
    const bool full = frame.format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
    return yuv::Format{*layout, matrix_of(frame.colorspace), full ? yuv::Range::Full : yuv::Range::Limited,
                       bgra ? yuv::ByteOrder::Bgra : yuv::ByteOrder::Rgba};
}

yuv::Picture picture_of(const AVFrame& frame) {
    const int chroma_rows = (frame.height + 1) / 2;
    return {{plane_of(frame, 0, frame.height), plane_of(frame, 1, chroma_rows), plane_of(frame, 2, chroma_rows)},
            frame.width,
            frame.height};
}

FrameConverter::FrameConverter(std::size_t helpers) : workers_(helpers) {}

const yuv::Converter* FrameConverter::converter_for(const AVFrame& frame, bool bgra) {
    const FormatKey key{frame.format, frame.colorspace, frame.color_range, bgra};
    if (key_ == key) return converter_ ? &*converter_ : nullptr;
    key_ = key;
    converter_.reset();
    if (const auto format = yuv_format_of(frame, bgra)) {
        converter_.emplace(*format);
        return &*converter_;
    }
    if (frame.format != warned_format_) {
        warned_format_ = frame.format;
        log_warn(log_target::kVideo, "Pixel format {} ({}) cannot be converted; its frames are not shown",
                 pixel_format_name(frame.format), frame.format);
    }
    return nullptr;
}

std::size_t FrameConverter::band_count(int width, int height, std::size_t threads) {
    if (width <= 0 || height <= 0) return 1;
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    const auto by_size = static_cast<std::size_t>(std::max<std::int64_t>(1, pixels / kMinBandPixels));
    const auto by_rows = static_cast<std::size_t>((height + 1) / 2);  // two rows per band at least
    return std::max<std::size_t>(1, std::min({threads, by_size, by_rows}));
}

int FrameConverter::band_rows(int height, std::size_t bands) {
    const auto n = static_cast<int>(std::max<std::size_t>(1, bands));
    const int rows = (height + n - 1) / n;
    return rows + (rows % 2);  // even, so that every band starts on a chroma row
}

Status FrameConverter::convert(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst) {
    const yuv::Picture picture = picture_of(frame);
    const yuv::Destination out{dst.data(), dst.size(), frame.width * 4};
    if (auto checked = converter.check(picture, out); !checked) return checked;
    const int rows = band_rows(picture.height, band_count(picture.width, picture.height, workers_.helpers() + 1));
    const auto bands = static_cast<std::size_t>((picture.height + rows - 1) / rows);
    auto band = [&](std::size_t i) {
        const int first = static_cast<int>(i) * rows;
        converter.convert_rows(picture, first, std::min(rows, picture.height - first), out);
    };
    workers_.run(bands, band);
    return {};
}

}  // namespace kest

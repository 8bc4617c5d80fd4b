#pragma once

#include "core/error.h"
#include "platform/yuv.h"
#include "scrcpy/video/band_workers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

extern "C" {
#include <libavutil/frame.h>
}

namespace kest {

// The conversion a frame asks for: its layout from the pixel format, its
// matrix and range from what it signals (BT.601 limited when it signals
// nothing; the YUVJ formats are full range). None for a pixel format the
// converter cannot read.
std::optional<yuv::Format> yuv_format_of(const AVFrame& frame, bool bgra);

// The decode loop's colour conversion: chooses the libyuv conversion when the
// stream's format changes, not per frame, and converts each frame in row
// bands on a few helper threads besides the calling one. Used by the decode
// thread only.
class FrameConverter {
public:
    // Helpers: threads besides the caller; 0 converts on the caller alone.
    explicit FrameConverter(std::size_t helpers);

    // The conversion for this frame, or none for a pixel format that cannot
    // be shown: one warning line the first time such a format arrives.
    const yuv::Converter* converter_for(const AVFrame& frame, bool bgra);

    // Converts the whole frame into `dst` (width * 4 bytes a row) and returns
    // after the last band is done; an error when a plane or the destination
    // is too small, and then nothing was written.
    Status convert(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst);

    std::size_t helpers() const { return workers_.helpers(); }
    // Ends the helper threads; later frames are converted on the caller.
    void stop() { workers_.stop(); }

    // The bands a picture is split into, each starting on an even row; a
    // small picture is one band.
    static std::size_t band_count(int width, int height, std::size_t threads);
    static int band_rows(int height, std::size_t bands);

private:
    struct FormatKey {
        int pixel_format;
        int colorspace;
        int range;
        bool bgra;
        bool operator==(const FormatKey&) const = default;
    };

    std::optional<FormatKey> key_;
    std::optional<yuv::Converter> converter_;
    int warned_format_ = -1;  // FFmpeg's "none"
    BandWorkers workers_;
};

// The planes of a 4:2:0 frame in system memory: each plane's length is its
// line size times its rows (the chroma planes have half the rows, rounded up).
yuv::Picture picture_of(const AVFrame& frame);

}  // namespace kest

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
// bands on a few helper threads besides the calling one. One frame may still
// be converting when convert_then() returns, so that the decode thread can go
// on decoding. Used by the decode thread only.
class FrameConverter {
public:
    // Helpers: threads besides the caller; 0 converts on the caller alone.
    explicit FrameConverter(std::size_t helpers);

    // The conversion for this frame, or none for a pixel format that cannot
    // be shown: one warning line the first time such a format arrives.
    const yuv::Converter* converter_for(const AVFrame& frame, bool bgra);

    // Whether the frame's planes and `dst` are large enough for the conversion.
    static Status check(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst);

    // Converts the whole frame into `dst` (width * 4 bytes a row) and returns
    // after the last band is done; an error when a plane or the destination
    // is too small, and then nothing was written.
    Status convert(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst);

    // The same, after the frame before is finished, but returns once every
    // band has begun: the thread that converts the last band calls
    // done(context), which may be a helper. Until finish() returns, the
    // frame's planes, `dst`, `converter` and `context` must stay as they are.
    // On an error nothing was started and done is not called.
    Status convert_then(const yuv::Converter& converter, const AVFrame& frame, std::span<std::uint8_t> dst,
                        BandWorkers::DoneFunction done, void* context);

    // Waits until the frame being converted, if any, is written and its
    // done has returned.
    void finish() { workers_.finish(); }

    std::size_t helpers() const { return workers_.helpers(); }
    // Ends the helper threads once the frame being converted is done; later
    // frames are converted on the caller.
    void stop() { workers_.stop(); }

    // The bands a picture is split into, each starting on an even row: a few
    // per thread, so that the threads that run first take over the bands of
    // one that wakes late; a small picture is one band.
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

    // What the bands of the frame being converted read and write.
    struct Bands {
        const yuv::Converter* converter = nullptr;
        yuv::Picture picture;
        yuv::Destination out;
        int rows = 0;
        BandWorkers::DoneFunction done = nullptr;
        void* done_context = nullptr;
    };

    std::optional<FormatKey> key_;
    std::optional<yuv::Converter> converter_;
    int warned_format_ = -1;  // FFmpeg's "none"
    Bands bands_;
    BandWorkers workers_;
};

// The planes of a 4:2:0 frame in system memory: each plane's length is its
// line size times its rows (the chroma planes have half the rows, rounded up).
yuv::Picture picture_of(const AVFrame& frame);

}  // namespace kest

#include "scrcpy/video/frame_presenter.h"

#include "logging/log.h"
#include "platform/yuv.h"
#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/bt601_fallback.h"
#include "scrcpy/video/frame_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kest {

namespace {

// Hands the converted frame to the regulator; on the thread that converted
// its last band.
void deliver_in_flight(void* context) {
    auto& frame = *static_cast<FrameInFlight*>(context);
    auto pooled = PooledFrame::wrap(std::move(frame.pixels), frame.pool);
    frame.regulator->submit(frame.width, frame.height, std::move(pooled), frame.pts, frame.receive_time);
}

// Whether a frame the conversion refuses is shown all the same: a planar
// 8-bit frame goes to the integer BT.601 fallback, and an NV12 frame is
// delivered with whatever the buffer holds, as before; a 10-bit one is not.
bool shown_when_refused(yuv::Layout layout) {
    switch (layout) {
        case yuv::Layout::I420:
        case yuv::Layout::Nv12: return true;
        case yuv::Layout::P010:
        case yuv::Layout::I010: return false;
    }
    return false;
}

// The dormant zero-copy path: true when the frame went to the GPU surface.
bool present_gpu_surface(FrameSink& sink, const AVFrame& frame) {
    // A false return leaves the sink untouched, so the caller can still convert the frame in the
    // ordinary way.
    if (!sink.gpu_surface || frame.format != AV_PIX_FMT_D3D11 || frame.data[0] == nullptr) return false;
    // av_frame_clone() takes a new reference to the frame's buffers without copying pixels, so the
    // surface stays valid after the decoder drops its own frame.
    AvFramePtr clone(av_frame_clone(&frame));
    if (!clone) return false;
    sink.gpu_surface->store(std::make_shared<HwFrameRef>(HwFrameRef{std::move(clone), frame.width, frame.height}));
    sink.gpu_surface->mark_frame_available();
    if (sink.frame_counter == 0) {
        log_info(log_target::kVideo, "First Direct3D 11 hardware frame presented: {}x{} (zero-copy GPU surface)",
                 frame.width, frame.height);
    }
    ++sink.frame_counter;
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    if (sink.dims) {
        auto dims = sink.dims->lock();
        if (dims->width != width || dims->height != height) {
            dims->width = width;
            dims->height = height;
        }
    }
    // Set after the dimensions, so a reader who sees the flag can already find the size.
    if (sink.first_frame) sink.first_frame->store(true);
    return true;
}

}  // namespace

bool present_frame(FrameSink& sink, const AVFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    // A negative size is as unusable as an empty one.
    if (width <= 0 || height <= 0) return false;
    // Frames are delivered in order, and the one in flight is reused below.
    sink.converter.finish();
    if (present_gpu_surface(sink, frame)) return false;

    // A format that cannot be shown (warned once) keeps the last picture.
    const yuv::Converter* conversion = sink.converter.converter_for(frame, sink.bgra_output);
    if (conversion == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    FrameInFlight& next = sink.in_flight;
    next.pixels = sink.pool->take(n);
    const bool convertible = static_cast<bool>(FrameConverter::check(*conversion, frame, next.pixels));
    const yuv::Layout layout = conversion->format().layout;
    if (!convertible && !shown_when_refused(layout)) {
        sink.pool->give_back(std::move(next.pixels));
        return false;
    }
    next.pool = sink.pool;
    next.regulator = &sink.regulator;
    next.width = static_cast<std::uint32_t>(width);
    next.height = static_cast<std::uint32_t>(height);
    next.pts = sink.pts;
    next.receive_time = sink.receive_time;

    if (sink.frame_counter == 0) {
        log_info(log_target::kVideo, "First frame decoded: {}x{}, format={}, hw_accel={}", width, height,
                 frame.format, sink.hardware);
    }
    ++sink.frame_counter;
    if (convertible) {
        // Checked above: it starts. The decode thread goes on while the
        // last bands are converted.
        (void)sink.converter.convert_then(*conversion, frame, next.pixels, deliver_in_flight, &next);
        return true;
    }
    if (layout == yuv::Layout::I420) {
        const yuv::Picture p = picture_of(frame);
        convert_bt601_scalar(p.planes[0], p.planes[1], p.planes[2], p.width, p.height, next.pixels, sink.bgra_output);
    }
    deliver_in_flight(&next);
    return false;
}

}  // namespace kest

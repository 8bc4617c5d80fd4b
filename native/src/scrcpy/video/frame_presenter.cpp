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

// Converts with the conversion chosen for the frame's format. False when the
// frame is not to be shown: a refused 10-bit frame; a refused planar 8-bit
// frame goes to the integer BT.601 fallback, and a refused NV12 frame is
// delivered with whatever the buffer holds, as before.
bool convert_frame(FrameConverter& converter, const yuv::Converter& conversion, const AVFrame& frame,
                   std::span<std::uint8_t> dst, bool bgra) {
    if (converter.convert(conversion, frame, dst)) return true;
    switch (conversion.format().layout) {
        case yuv::Layout::I420: {
            const yuv::Picture p = picture_of(frame);
            convert_bt601_scalar(p.planes[0], p.planes[1], p.planes[2], p.width, p.height, dst, bgra);
            return true;
        }
        case yuv::Layout::Nv12: return true;
        case yuv::Layout::P010:
        case yuv::Layout::I010: return false;
    }
    return false;
}

// The dormant zero-copy path: true when the frame went to the GPU surface.
bool present_gpu_surface(FrameSink& sink, const AVFrame& frame) {
    if (!sink.gpu_surface || frame.format != AV_PIX_FMT_D3D11 || frame.data[0] == nullptr) return false;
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
    if (sink.first_frame) sink.first_frame->store(true);
    return true;
}

}  // namespace

void present_frame(FrameSink& sink, const AVFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    // A negative size is as unusable as an empty one.
    if (width <= 0 || height <= 0) return;
    if (present_gpu_surface(sink, frame)) return;

    // A format that cannot be shown (warned once) keeps the last picture.
    const yuv::Converter* conversion = sink.converter.converter_for(frame, sink.bgra_output);
    if (conversion == nullptr) return;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    FramePool::Buffer pixels = sink.pool->take(n);
    if (!convert_frame(sink.converter, *conversion, frame, pixels, sink.bgra_output)) {
        sink.pool->give_back(std::move(pixels));
        return;
    }
    auto pooled = PooledFrame::wrap(std::move(pixels), sink.pool);

    if (sink.frame_counter == 0) {
        log_info(log_target::kVideo, "First frame decoded: {}x{}, format={}, hw_accel={}", width, height,
                 frame.format, sink.hardware);
    }
    ++sink.frame_counter;
    sink.regulator.submit(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(pooled),
                          sink.pts, sink.receive_time);
}

}  // namespace kest

/*
 * Turns a decoded frame into something that can be shown and passes it on. present_frame() first
 * offers the frame to the GPU surface; if that declines, it takes a buffer from the pool, converts
 * the frame into it as RGBA or BGRA and submits the result to the regulator. The GPU path updates
 * the dimensions and the first-frame flag itself, while the converting path leaves both alone
 * here. Both paths advance the same frame counter and log their first-frame message only while it
 * is zero.
 */
#include "scrcpy/video/frame_presenter.h"

#include "logging/log.h"
#include "platform/yuv.h"
#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/bt601_fallback.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kest {

namespace {

// Bytes of `rows` rows of one plane of the frame; 0 for a missing plane or a
// negative line size, which no conversion then reads.
std::size_t plane_length(const AVFrame& frame, int plane, int rows) {
    const int line_size = frame.linesize[plane];
    if (frame.data[plane] == nullptr || line_size <= 0 || rows <= 0) return 0;
    return static_cast<std::size_t>(line_size) * static_cast<std::size_t>(rows);
}

yuv::Plane plane_of(const AVFrame& frame, int plane, int rows) {
    return {frame.data[plane], plane_length(frame, plane, rows), frame.linesize[plane]};
}

void convert_nv12(const AVFrame& frame, int width, int height, std::span<std::uint8_t> dst, bool bgra) {
    const yuv::Plane y = plane_of(frame, 0, height);
    // NV12 keeps U and V interleaved in one plane of half height, rounded up: 1081 rows of luma
    // need 541 of chroma.
    const yuv::Plane uv = plane_of(frame, 1, (height + 1) / 2);
    const yuv::Destination out{dst.data(), dst.size(), width * 4};
    // A refusal can only come from a frame whose planes do not match its
    // size; the frame is delivered with whatever the buffer holds.
    (void)(bgra ? yuv::nv12_to_bgra(y, uv, width, height, out) : yuv::nv12_to_rgba(y, uv, width, height, out));
}

void convert_planar(const AVFrame& frame, int width, int height, std::span<std::uint8_t> dst, bool bgra) {
    const int chroma_rows = (height + 1) / 2;
    const yuv::Plane y = plane_of(frame, 0, height);
    const yuv::Plane u = plane_of(frame, 1, chroma_rows);
    const yuv::Plane v = plane_of(frame, 2, chroma_rows);
    const yuv::Destination out{dst.data(), dst.size(), width * 4};
    const Status converted = bgra ? yuv::i420_to_bgra(y, u, v, width, height, out)
                                  : yuv::i420_to_rgba(y, u, v, width, height, out);
    // Runs only when the library call reports failure. It stops at the first row that does not
    // fit, and the rows below keep what the recycled buffer held.
    if (!converted) {
        convert_bt601_scalar(y, u, v, width, height, dst, bgra);
    }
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

void present_frame(FrameSink& sink, const AVFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    // A negative size is as unusable as an empty one.
    if (width <= 0 || height <= 0) return;
    if (present_gpu_surface(sink, frame)) return;

    // Widened before multiplying, so the product is not formed in int; 1920 x 1080 gives 8294400
    // bytes.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    FramePool::Buffer pixels = sink.pool->take(n);
    if (frame.format == AV_PIX_FMT_NV12) {
        convert_nv12(frame, width, height, pixels, sink.bgra_output);
    } else {
        // Every format other than NV12 is read as three planes with half-size chroma.
        convert_planar(frame, width, height, pixels, sink.bgra_output);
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

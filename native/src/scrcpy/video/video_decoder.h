#pragma once

#include "core/error.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/video/frame_sink.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kest {

// One FFmpeg video decoder: Direct3D 11 or DXVA2 acceleration when a device
// can be created, software decoding with slice threads otherwise. Belongs to
// the decode thread.
class VideoDecoder {
public:
    static Result<VideoDecoder> create(AVCodecID codec_id);

    VideoDecoder(VideoDecoder&&) noexcept = default;
    VideoDecoder& operator=(VideoDecoder&&) noexcept = default;
    ~VideoDecoder();

    // Submits one packet's bytes and handles every frame it releases: dropped
    // when `discard`, presented through `sink` otherwise. An empty payload is
    // a no-op.
    Status decode(std::span<const std::uint8_t> payload, bool discard, FrameSink& sink);

    // Receives frames until FFmpeg has none left.
    void receive_frames(bool discard, FrameSink& sink);

    // The per-frame step of receive_frames: format bookkeeping, then drop,
    // present, or download and present. True when `frame` itself is still
    // being converted after the return.
    bool handle_frame(const AVFrame& frame, bool discard, FrameSink& sink);

    bool has_hardware_device() const { return static_cast<bool>(hw_device_); }
    bool last_frame_was_hardware() const { return last_frame_was_hardware_; }
    int last_pixel_format() const { return last_pixel_format_; }
    // Only the decode loop switches this on, and only with a GPU surface sink.
    void set_zero_copy(bool on) { zero_copy_ = on; }
    bool zero_copy() const { return zero_copy_; }

    // The opened FFmpeg context, for callers that inspect its settings.
    AVCodecContext* codec_context() const { return context_.get(); }

private:
    VideoDecoder() = default;

    // Members in release order: packet, frames, software frame, context, device.
    AvBufferRefPtr hw_device_;
    AvCodecContextPtr context_;
    AvFramePtr sw_frame_;
    // Received into in turn: the one presented last may still be converting
    // while the next is received.
    std::array<AvFramePtr, 2> frames_;
    std::size_t receiving_ = 0;
    AvPacketPtr packet_;
    int last_pixel_format_ = -1;
    bool last_frame_was_hardware_ = false;
    bool zero_copy_ = false;
};

// FFmpeg's get_format callback with a hardware device: the first offered
// Direct3D 11 or DXVA2 surface format, else the first offered format.
AVPixelFormat select_hw_pixel_format(AVCodecContext* context, const AVPixelFormat* formats);

// The name the format log line uses for an FFmpeg pixel format.
const char* pixel_format_log_name(int format);

bool is_hardware_pixel_format(int format);

}  // namespace kest

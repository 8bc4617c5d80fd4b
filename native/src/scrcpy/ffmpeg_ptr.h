#pragma once

// Owning handles for the FFmpeg objects of the media pipeline. Each deleter
// calls the matching FFmpeg free function, which also clears what the object
// owns (a codec context its extradata, a packet its data).

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace kest {

namespace ffmpeg_detail {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
// An output context owns its streams; an open output file in `pb` is closed
// by its owner before the context goes (the recorder's finalisation).
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct SwrContextDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

}  // namespace ffmpeg_detail

using AvCodecContextPtr = std::unique_ptr<AVCodecContext, ffmpeg_detail::CodecContextDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, ffmpeg_detail::PacketDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, ffmpeg_detail::FrameDeleter>;
using AvBufferRefPtr = std::unique_ptr<AVBufferRef, ffmpeg_detail::BufferRefDeleter>;
using AvFormatContextPtr = std::unique_ptr<AVFormatContext, ffmpeg_detail::FormatContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, ffmpeg_detail::SwrContextDeleter>;

}  // namespace kest

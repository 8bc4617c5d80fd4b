#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

// Owning handles for FFmpeg objects. Each deleter calls the matching free
// function, which also clears FFmpeg's own pointer.

namespace kest {

namespace ffmpeg_detail {

struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};
// An output context: the caller closes its `pb` before the context goes, the
// deleter only frees the context with its streams.
struct FormatContextDeleter {
    void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
struct SwrContextDeleter {
    void operator()(SwrContext* p) const { swr_free(&p); }
};

}  // namespace ffmpeg_detail

using AvCodecContextPtr = std::unique_ptr<AVCodecContext, ffmpeg_detail::CodecContextDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, ffmpeg_detail::PacketDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, ffmpeg_detail::FrameDeleter>;
using AvBufferRefPtr = std::unique_ptr<AVBufferRef, ffmpeg_detail::BufferRefDeleter>;
using AvFormatContextPtr = std::unique_ptr<AVFormatContext, ffmpeg_detail::FormatContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, ffmpeg_detail::SwrContextDeleter>;

}  // namespace kest

#pragma once

// The anchor of the video benchmarks: a plain FFmpeg decoder opened with the
// options the library's decoder uses in software.

#include "scrcpy/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kest::bench {

// Empty when FFmpeg has no such decoder or cannot open it.
inline AvCodecContextPtr open_bare_decoder(AVCodecID codec_id) {
    const AVCodec* codec = avcodec_find_decoder(codec_id);
    if (!codec) return {};
    AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return {};
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
    return ctx;
}

}  // namespace kest::bench

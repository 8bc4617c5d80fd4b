#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/channel.h"
#include "core/error.h"
#include "scrcpy/demuxer/media_packet.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/video/gpu_surface_sink.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/texture_registration.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// The body of the thread "scrcpy-video-decode": packets from the video
// demuxer go to the active recording and the decoder; only the frames of the
// newest waiting packet are converted and delivered to the texture.

namespace kest {

// At most this many waiting packets are handled in one pass.
inline constexpr std::size_t kMaxVideoBatch = 8;
// Longest wait for a packet before the running flag is looked at again.
inline constexpr std::chrono::milliseconds kVideoPacketWait{200};

// The FFmpeg decoder for a stream's codec id: AV1, HEVC, else H.264.
AVCodecID ffmpeg_decoder_for(CodecId codec_id);

// Everything the decode thread is given. Whatever is still inside when it is
// destroyed is released, the texture on the platform main thread, so a
// thread that never ran leaves nothing behind on the wrong thread.
struct VideoDecodeThreadValues {
    VideoDecodeThreadValues(Receiver<MediaPacket> packets, CodecId codec_id, RunningFlag running,
                            LatestFrameSlotHandle slot, SharedTexture texture, std::shared_ptr<VideoDims> dims,
                            FirstFrameFlag first_frame, RecorderSlot recorder,
                            std::shared_ptr<GpuSurfaceSink> gpu_surface);
    ~VideoDecodeThreadValues();
    VideoDecodeThreadValues(const VideoDecodeThreadValues&) = delete;
    VideoDecodeThreadValues& operator=(const VideoDecodeThreadValues&) = delete;

    Receiver<MediaPacket> packets;
    CodecId codec_id;
    RunningFlag running;
    LatestFrameSlotHandle slot;
    SharedTexture texture;
    std::shared_ptr<VideoDims> dims;
    FirstFrameFlag first_frame;
    RecorderSlot recorder;
    std::shared_ptr<GpuSurfaceSink> gpu_surface;
};

// Thread body: raises the thread's priority, runs the loop and logs the error
// it may end with. Takes the values out of `values`.
void video_decode_thread_main(VideoDecodeThreadValues& values);

// Runs until `running` is cleared or the demuxer's channel is disconnected.
// Fails only when the first decoder cannot be built. Owns every handle it is
// given and lets each go before it returns; the texture always through the
// platform main thread.
Status run_video_decode_loop(CodecId codec_id, Receiver<MediaPacket> packets, RunningFlag running,
                             LatestFrameSlotHandle slot, SharedTexture texture, std::shared_ptr<VideoDims> dims,
                             FirstFrameFlag first_frame, RecorderSlot recorder,
                             std::shared_ptr<GpuSurfaceSink> gpu_surface);

}  // namespace kest

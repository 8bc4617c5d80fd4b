#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/thread.h"
#include "platform/socket.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/thread_stop.h"
#include "scrcpy/video/texture_registration.h"

namespace kest {

// The video side of a session: the session's Flutter texture, the video
// demux thread and the thread "scrcpy-video-decode" that fills the texture.
class ScrcpyVideoReceiver {
public:
    // Registers the texture on the platform main thread (waiting at most 5 s
    // for it), starts the demuxer on `socket` and then the decode thread. The
    // socket is taken over also when the start fails; a failed start leaves
    // no texture registered and no thread of its own running.
    static Result<ScrcpyVideoReceiver> start(std::int64_t engine_handle, platform::TcpStream socket,
                                             RecorderSlot recorder_slot);

    ScrcpyVideoReceiver(ScrcpyVideoReceiver&&) noexcept = default;
    ScrcpyVideoReceiver& operator=(ScrcpyVideoReceiver&& other) noexcept;
    ScrcpyVideoReceiver(const ScrcpyVideoReceiver&) = delete;
    ScrcpyVideoReceiver& operator=(const ScrcpyVideoReceiver&) = delete;
    ~ScrcpyVideoReceiver() { stop(); }

    // Clears the running flag; the threads end on their own.
    void request_stop() const;
    // The flag request_stop clears, for a caller that stops without the
    // owner at hand.
    const RunningFlag& running_flag() const { return running_; }
    // Clears the running flag, joins the demux thread and then the decode
    // thread until `deadline` (one that is still running then is detached),
    // and hands the texture to the platform main thread for release. A
    // second call finds nothing left to do.
    void stop(StopDeadline deadline = stop_deadline_from_now());

    // Greater than 0; kept after stop.
    std::int64_t texture_id() const { return texture_id_; }
    const std::shared_ptr<VideoDims>& dims() const { return dims_; }
    const FirstFrameFlag& first_frame() const { return first_frame_; }
    // The negotiated codec, or h264 when the device sent no stream header.
    CodecId codec_id() const { return codec_id_; }

private:
    ScrcpyVideoReceiver() = default;

    SharedTexture texture_;
    RunningFlag running_;
    std::shared_ptr<VideoDims> dims_;
    FirstFrameFlag first_frame_;
    std::int64_t texture_id_ = 0;
    std::optional<NamedThread> demux_thread_;
    std::optional<NamedThread> decode_thread_;
    CodecId codec_id_ = codec_id::kH264;
};

}  // namespace kest

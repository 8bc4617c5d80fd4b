/*
 * Brings up and takes down the video side of a session. Packets go from the demux thread to the
 * decode thread, which puts frames into a slot that the texture's provider reads. Both threads
 * share the running flag and the dimensions. start() builds texture, demuxer and decode thread in
 * that order and undoes the earlier steps when a later one fails; stop() clears the flag, joins
 * both threads and releases the texture last.
 */
#include "scrcpy/video/scrcpy_video_receiver.h"

#include <utility>

#include "logging/log.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/video_decode_loop.h"

namespace kest {

namespace {

using log_target::kVideo;

constexpr char kDecodeThreadName[] = "scrcpy-video-decode";

// The lambda holds its own reference to the values, so they stay valid for the thread after
// start() has dropped its copy.
Result<NamedThread> spawn_decode_thread(const std::shared_ptr<VideoDecodeThreadValues>& values) {
    return NamedThread::spawn(kDecodeThreadName, [values] { video_decode_thread_main(*values); });
}

}  // namespace

Result<ScrcpyVideoReceiver> ScrcpyVideoReceiver::start(std::int64_t engine_handle, platform::TcpStream socket,
                                                       RecorderSlot recorder_slot) {
    if (engine_handle < 1) return failf("Invalid engine_handle: {} (must be > 0)", engine_handle);
    log_info(kVideo, "ScrcpyVideoReceiver::start with engine_handle: {}", engine_handle);

    auto slot = std::make_shared<LatestFrameSlot>();
    auto provider = std::make_shared<LatestFrameProvider>(slot);
    auto registered = register_texture_on_main_thread(engine_handle, provider);
    if (!registered) return fail(std::move(registered.error()));
    auto [texture_id, texture] = std::move(*registered);
    log_info(kVideo, "Successfully registered texture_id: {}", texture_id);

    ScrcpyVideoReceiver receiver;
    receiver.running_ = make_running_flag(true);
    receiver.dims_ = make_video_dims();
    receiver.first_frame_ = make_first_frame_flag();
    receiver.texture_id_ = texture_id;

    // Comes before the decode thread because its result supplies the codec and the packet queue
    // that thread needs.
    auto demuxer = video_demuxer_start(std::move(socket), receiver.running_, receiver.dims_);
    if (!demuxer) {
        // The receiver does not own the texture yet, so its destructor would not release it; each
        // failure path from here on has to do so itself.
        release_texture_on_main_thread(texture);
        return fail(std::move(demuxer.error()));
    }
    receiver.codec_id_ = demuxer->codec_id;
    // If either size is 0 the header gave no usable dimensions, and the shared ones stay as they
    // were created.
    if (demuxer->initial_width != 0 && demuxer->initial_height != 0) {
        *receiver.dims_->lock() = Dimensions{demuxer->initial_width, demuxer->initial_height};
        log_info(kVideo, "Dimensions initialized from session header: {}x{}", demuxer->initial_width,
                 demuxer->initial_height);
    }
    receiver.demux_thread_ = std::move(demuxer->thread);

    auto values = std::make_shared<VideoDecodeThreadValues>(
        std::move(demuxer->packets), receiver.codec_id_, receiver.running_, slot, texture, receiver.dims_,
        receiver.first_frame_, std::move(recorder_slot), nullptr);
    auto decode_thread = spawn_decode_thread(values);
    if (!decode_thread) {
        // The thread's values go first: without the packet receiver the demux
        // thread stops at its next hand-over; the cleared flag stops it
        // within one read time-out when the device is silent, so it can be
        // joined here instead of being left running.
        values.reset();
        receiver.running_->store(false);
        join_or_detach(receiver.demux_thread_, stop_deadline_from_now(), kVideo);
        release_texture_on_main_thread(texture);
        return fail(std::move(decode_thread.error()));
    }
    // Leaves the values to the decode thread, so that this function does not prolong the life of
    // the packet queue.
    values.reset();
    receiver.decode_thread_ = std::move(*decode_thread);
    // Ownership passes to the receiver only now that nothing can fail any more; from here stop()
    // releases the texture.
    receiver.texture_ = std::move(texture);
    return receiver;
}

ScrcpyVideoReceiver& ScrcpyVideoReceiver::operator=(ScrcpyVideoReceiver&& other) noexcept {
    if (this != &other) {
        // The threads and texture held so far must be wound up before their members are
        // overwritten.
        stop();
        texture_ = std::move(other.texture_);
        running_ = std::move(other.running_);
        dims_ = std::move(other.dims_);
        first_frame_ = std::move(other.first_frame_);
        texture_id_ = other.texture_id_;
        demux_thread_ = std::move(other.demux_thread_);
        // Moving from an optional leaves it holding a moved-from value; the reset makes it empty,
        // so that stop() on `other` finds no thread to join.
        other.demux_thread_.reset();
        decode_thread_ = std::move(other.decode_thread_);
        other.decode_thread_.reset();
        codec_id_ = other.codec_id_;
    }
    return *this;
}

void ScrcpyVideoReceiver::request_stop() const {
    // A receiver whose flag has been moved away has nothing to signal.
    if (running_) running_->store(false);
}

void ScrcpyVideoReceiver::stop(StopDeadline deadline) {
    request_stop();
    // The flag is cleared first, otherwise the joins could use up the whole deadline. Both joins
    // share that one deadline: time spent on the demux thread is no longer available for the
    // decode thread.
    join_or_detach(demux_thread_, deadline, kVideo);
    join_or_detach(decode_thread_, deadline, kVideo);
    release_texture_on_main_thread(texture_);
}

}  // namespace kest

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/thread.h"
#include "scrcpy/media_types.h"
#include "scrcpy/video/frame_pool.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/texture_registration.h"

namespace kest {

// Stands between the presenter and the texture's slot. With a delay of 0
// every frame is delivered at once on the submitting thread; with a delay it
// paces frames by their presentation times on the thread
// "scrcpy-video-regulator".
class VideoRegulator {
public:
    static constexpr std::uint32_t kMaxClockSamples = 32;

    static std::unique_ptr<VideoRegulator> start(std::uint64_t delay_seconds, std::uint32_t delay_nanoseconds,
                                                 bool first_frame_at_once, std::size_t queue_bound,
                                                 LatestFrameSlotHandle slot, SharedTexture texture, std::shared_ptr<VideoDims> dims,
                                                 FirstFrameFlag first_frame);

    ~VideoRegulator();
    VideoRegulator(const VideoRegulator&) = delete;
    VideoRegulator& operator=(const VideoRegulator&) = delete;

    // Takes over the frame. Times are in microseconds: the device's
    // presentation time and the receive time since the demuxer started.
    void submit(std::uint32_t width, std::uint32_t height, std::shared_ptr<PooledFrame> frame,
                std::int64_t presentation_time, std::int64_t receive_time);

    // Drops what is queued and ends the pacing thread. Safe to call again.
    void stop();

    // Where frames go; shared with the pacing thread.
    struct Targets {
        LatestFrameSlotHandle slot;
        std::shared_ptr<VideoDims> dims;
        FirstFrameFlag first_frame;
        std::shared_ptr<std::atomic<std::uint64_t>> last_size;
    };

    struct PendingEntry {
        std::shared_ptr<PooledFrame> frame;
        std::int64_t presentation_time = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    struct Pacing {
        std::mutex mutex;
        std::deque<PendingEntry> queue;
        std::int64_t clock_offset = 0;
        std::uint32_t samples = 0;
        bool stopped = false;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::condition_variable frame_queued;
        std::condition_variable space_free;
    };

    // The pacing loop, until stopped.
    static void run(Pacing& pacing, const Targets& targets, TextureHandle* texture, std::int64_t delay_us);

private:
    VideoRegulator() = default;

    bool immediate() const { return delay_seconds_ == 0 && delay_nanoseconds_ == 0; }
    std::int64_t delay_us() const;
    void deliver(PendingEntry entry);

    std::uint64_t delay_seconds_ = 0;
    std::uint32_t delay_nanoseconds_ = 0;
    Targets targets_;
    std::shared_ptr<Pacing> pacing_;
    std::size_t queue_bound_ = 8;
    SharedTexture texture_;
    NamedThread pacing_thread_;
    bool first_frame_at_once_ = true;
};

// Updated running mean of (receive - presentation) over at most 32 samples;
// `samples` is advanced. Saturates instead of overflowing on absurd times.
std::int64_t update_clock_offset(std::int64_t offset, std::uint32_t& samples, std::int64_t presentation_time,
                                 std::int64_t receive_time);

// When the pacing thread delivers an entry: the smaller of the entry's own
// time behind the delay and now behind the delay.
std::int64_t pacing_target(std::int64_t presentation_time, std::int64_t delay_us, std::int64_t offset,
                           std::int64_t now_us);

}  // namespace kest

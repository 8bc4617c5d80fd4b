/*
 * Holds frames back by a set delay before passing them to the texture. submit updates a running
 * estimate of the offset between presentation and receive times and queues the frame; the pacing
 * thread in run takes frames in order, waits for the time from pacing_target and delivers. Both
 * sides share Pacing under its mutex, and its bounded queue makes submit wait when full. When
 * immediate() is true no thread is started and submit delivers on the caller's thread.
 */
#include "scrcpy/regulator/video_regulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "scrcpy/regulator/frame_delivery.h"

namespace kest {

namespace {

constexpr char kThreadName[] = "scrcpy-video-regulator";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxWaitUs = std::int64_t{24} * 3600 * 1000000;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    // Two addends overflow only when they share a sign, so the sign of b tells which limit was
    // passed.
    return b > 0 ? kMax : kMin;
}

__extension__ using WideInt = __int128;

void video_regulator_thread_main(std::shared_ptr<VideoRegulator::Pacing> pacing, VideoRegulator::Targets targets,
                                 SharedTexture texture, std::int64_t delay_us) {
    // run gets a raw pointer; the texture reference held here keeps it valid until run returns and
    // is given up only afterwards.
    VideoRegulator::run(*pacing, targets, texture.get(), delay_us);
    release_texture_on_main_thread(texture);
}

}  // namespace

std::int64_t update_clock_offset(std::int64_t offset, std::uint32_t& samples, std::int64_t presentation_time,
                                 std::int64_t receive_time) {
    samples = std::min(samples + 1, VideoRegulator::kMaxClockSamples);
    const WideInt n = samples;
    // Exact in 128 bits, truncated towards zero, then kept inside i64.
    const WideInt sample = WideInt{receive_time} - presentation_time;
    // The weights add up to 32. Sample 1 has weight 32 and sets the offset outright, say to 5000;
    // a second sample of 5320 gives (1 * 5000 + 31 * 5320) / 32 = 5310. Later samples weigh less,
    // so the estimate settles.
    const WideInt mean = ((n - 1) * offset + (33 - n) * sample) / 32;
    return static_cast<std::int64_t>(std::clamp<WideInt>(mean, kMin, kMax));
}

std::int64_t pacing_target(std::int64_t presentation_time, std::int64_t delay_us, std::int64_t offset,
                           std::int64_t now_us) {
    const std::int64_t own = saturating_add(saturating_add(presentation_time, delay_us), offset);
    // The cap keeps a large offset from holding a frame longer than the delay. With time 1000000,
    // delay 50000 and offset 200000 the frame's own target is 1250000; at now 1100000 the cap of
    // 1150000 wins.
    return std::min(own, saturating_add(now_us, delay_us));
}

std::unique_ptr<VideoRegulator> VideoRegulator::start(std::uint64_t delay_seconds, std::uint32_t delay_nanoseconds,
                                                      bool first_frame_at_once, std::size_t queue_bound,
                                                      LatestFrameSlotHandle slot, SharedTexture texture,
                                                      std::shared_ptr<VideoDims> dims, FirstFrameFlag first_frame) {
    std::unique_ptr<VideoRegulator> regulator(new VideoRegulator());
    regulator->delay_seconds_ = delay_seconds;
    regulator->delay_nanoseconds_ = delay_nanoseconds;
    regulator->first_frame_at_once_ = first_frame_at_once;
    // A bound of 0 would make every submitter wait for good.
    regulator->queue_bound_ = std::max<std::size_t>(queue_bound, 1);
    regulator->targets_ = Targets{std::move(slot), std::move(dims), std::move(first_frame),
                                  std::make_shared<std::atomic<std::uint64_t>>(0)};
    regulator->pacing_ = std::make_shared<Pacing>();
    regulator->texture_ = std::move(texture);
    if (regulator->immediate()) return regulator;

    auto thread = NamedThread::spawn(
        kThreadName, [pacing = regulator->pacing_, targets = regulator->targets_, texture = regulator->texture_,
                      delay = regulator->delay_us()]() mutable {
            video_regulator_thread_main(std::move(pacing), std::move(targets), std::move(texture), delay);
        });
    // With no pacing thread the queue would fill and block submit, so a failed spawn ends the
    // process.
    if (!thread) {
        std::fprintf(stderr, "Failed to spawn video regulator thread: %s\n", thread.error().debug().c_str());
        std::abort();
    }
    regulator->pacing_thread_ = std::move(*thread);
    return regulator;
}

VideoRegulator::~VideoRegulator() {
    // Joining the thread first means no paced delivery can still be using the texture.
    stop();
    release_texture_on_main_thread(texture_);
}

std::int64_t VideoRegulator::delay_us() const {
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(kMax);
    // The margin of 1000000 leaves room for a nanosecond part below one second, so the sum cannot
    // overflow; longer delays saturate. 1 s and 500000000 ns give 1500000.
    if (delay_seconds_ > (kLimit - 1000000) / 1000000) return kMax;
    return static_cast<std::int64_t>(delay_seconds_ * 1000000 + delay_nanoseconds_ / 1000);
}

void VideoRegulator::deliver(PendingEntry entry) {
    deliver_frame_to_texture(entry.width, entry.height, std::move(entry.frame), *targets_.slot, texture_.get(),
                             targets_.dims, targets_.first_frame, *targets_.last_size);
}

void VideoRegulator::submit(std::uint32_t width, std::uint32_t height, std::shared_ptr<PooledFrame> frame,
                            std::int64_t presentation_time, std::int64_t receive_time) {
    PendingEntry entry{std::move(frame), presentation_time, width, height};
    if (immediate()) {
        deliver(std::move(entry));
        return;
    }
    Pacing& pacing = *pacing_;
    std::unique_lock lock(pacing.mutex);
    pacing.space_free.wait(lock, [&] { return pacing.stopped || pacing.queue.size() < queue_bound_; });
    if (pacing.stopped) {
        lock.unlock();
        return;  // `entry` and its frame go here, outside the lock
    }
    pacing.clock_offset = update_clock_offset(pacing.clock_offset, pacing.samples, presentation_time, receive_time);
    // At a count of 1 nothing has been queued yet, so delivering here, ahead of the delay, cannot
    // overtake another frame.
    if (first_frame_at_once_ && pacing.samples == 1) {
        deliver(std::move(entry));
        return;
    }
    pacing.queue.push_back(std::move(entry));
    pacing.frame_queued.notify_one();
}

void VideoRegulator::run(Pacing& pacing, const Targets& targets, TextureHandle* texture, std::int64_t delay_us) {
    std::unique_lock lock(pacing.mutex);
    while (true) {
        pacing.frame_queued.wait(lock, [&] { return pacing.stopped || !pacing.queue.empty(); });
        if (pacing.stopped) return;
        PendingEntry entry = std::move(pacing.queue.front());
        pacing.queue.pop_front();
        // The frame taken out no longer counts against the bound, so even with a bound of 1 the
        // next frame can be queued, which ends the wait below.
        pacing.space_free.notify_one();

        const auto elapsed = std::chrono::steady_clock::now() - pacing.started;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        const std::int64_t target = pacing_target(entry.presentation_time, delay_us, pacing.clock_offset, now);
        if (target > now) {
            // A new submission or a stop ends the wait early. The target is
            // never more than the delay ahead; the cap only keeps absurd
            // delays inside the clock's range.
            const std::int64_t wait_us = std::min<std::int64_t>(target - now, kMaxWaitUs);
            pacing.frame_queued.wait_for(lock, std::chrono::microseconds(wait_us));
        }
        if (pacing.stopped) return;
        // Delivery takes other locks, so the mutex is dropped first and submitters can go on
        // queueing.
        lock.unlock();
        deliver_frame_to_texture(entry.width, entry.height, std::move(entry.frame), *targets.slot, texture,
                                 targets.dims, targets.first_frame, *targets.last_size);
        lock.lock();
    }
}

void VideoRegulator::stop() {
    {
        // Set under the mutex, so a waiter cannot test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(pacing_->mutex);
        pacing_->stopped = true;
        pacing_->queue.clear();
    }
    pacing_->frame_queued.notify_all();
    pacing_->space_free.notify_all();
    pacing_thread_.join();
}

}  // namespace kest

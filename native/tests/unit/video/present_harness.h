#pragma once

// The state the decode loop keeps around the presenter, in one place, so
// that tests can present frames and look at what reached the texture's slot.

#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/frame_sink.h"
#include "scrcpy/video/latest_frame.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kest::test {

class PresentHarness {
public:
    // Helpers: threads that convert row bands beside the presenting one.
    explicit PresentHarness(std::size_t conversion_helpers = 0)
        : converter_(conversion_helpers),
          slot_(std::make_shared<LatestFrameSlot>()),
          dims_(make_video_dims()),
          first_frame_(make_first_frame_flag()),
          pool_(FramePool::create()),
          // Delay 0: every frame is delivered at once, on the presenting thread.
          regulator_(VideoRegulator::start(0, 0, true, 8, slot_, nullptr, dims_, first_frame_)) {}

    FrameSink sink(std::shared_ptr<GpuSurfaceSink> gpu = nullptr, bool bgra = false, bool hardware = false) {
        return FrameSink{std::move(gpu), counter_, dims_, first_frame_, pool_, bgra,
                         hardware, *regulator_, 0, 0, converter_, in_flight_};
    }

    ~PresentHarness() { converter_.finish(); }
    PresentHarness(const PresentHarness&) = delete;
    PresentHarness& operator=(const PresentHarness&) = delete;

    // The frame the texture would show now, once the one presented last is
    // converted and delivered.
    std::optional<LatestFrame> latest() {
        converter_.finish();
        return *slot_->lock();
    }
    // The slot itself, for a thread other than the presenting one.
    const LatestFrameSlotHandle& slot() const { return slot_; }
    // Lets go of the slot's frame, so its buffer goes back to the pool.
    void clear_latest() { slot_->lock()->reset(); }

    // Frames presented so far (the decode loop's counter).
    std::uint64_t counter() const { return counter_; }
    Dimensions dims() const { return *dims_->lock(); }
    bool first_frame_set() const { return first_frame_->load(); }
    const std::shared_ptr<FramePool>& pool() const { return pool_; }

    FrameConverter& converter() { return converter_; }

private:
    std::uint64_t counter_ = 0;
    FrameInFlight in_flight_;
    FrameConverter converter_;
    LatestFrameSlotHandle slot_;
    std::shared_ptr<VideoDims> dims_;
    FirstFrameFlag first_frame_;
    std::shared_ptr<FramePool> pool_;
    std::unique_ptr<VideoRegulator> regulator_;
};

}  // namespace kest::test

#pragma once

#include "scrcpy/media_types.h"
#include "scrcpy/video/frame_pool.h"
#include "scrcpy/video/gpu_surface_sink.h"

#include <cstdint>
#include <memory>

namespace kest {

class FrameConverter;
class VideoRegulator;

// A frame handed to the conversion, delivered by the thread that converts
// its last band. Owned by the decode loop beside its converter; nobody else
// touches it until FrameConverter::finish() returns.
struct FrameInFlight {
    FramePool::Buffer pixels;
    std::shared_ptr<FramePool> pool;
    VideoRegulator* regulator = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t pts = 0;
    std::int64_t receive_time = 0;
};

// What the decode loop hands through the decoder to the presenter for one
// packet. The counter, the regulator and the frame in flight belong to the
// decode loop.
struct FrameSink {
    std::shared_ptr<GpuSurfaceSink> gpu_surface;  // zero-copy path; absent in normal use
    std::uint64_t& frame_counter;                 // frames presented so far
    std::shared_ptr<VideoDims> dims;              // written only by the zero-copy path
    FirstFrameFlag first_frame;                   // written only by the zero-copy path
    std::shared_ptr<FramePool> pool;
    bool bgra_output = false;  // B,G,R,A instead of R,G,B,A
    bool hardware = false;     // shown in the first-frame line
    VideoRegulator& regulator;
    std::int64_t pts = 0;           // device microseconds
    std::int64_t receive_time = 0;  // microseconds since the demuxer started
    FrameConverter& converter;      // the decode loop's; chooses and runs the colour conversion
    FrameInFlight& in_flight;       // the decode loop's; the frame whose conversion may still run
};

}  // namespace kest

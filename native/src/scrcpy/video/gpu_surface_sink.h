#pragma once

#include "core/shared.h"
#include "scrcpy/ffmpeg_ptr.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kest {

// A decoded Direct3D 11 surface kept for a GPU texture (the dormant zero-copy
// path). The clone is freed with the last reference.
struct HwFrameRef {
    AvFramePtr frame;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The engine's texture entry points as the zero-copy path calls them.
using UnregisterTextureFn = void (*)(void* registrar, std::int64_t texture_id, void (*callback)(void*),
                                     void* user_data);
using MarkTextureFrameAvailableFn = bool (*)(void* registrar, std::int64_t texture_id);

// Where the zero-copy path puts hardware frames: a slot the GPU texture reads,
// plus the engine functions to announce and finally unregister that texture.
class GpuSurfaceSink {
public:
    using FrameSlot = std::shared_ptr<Mutexed<std::shared_ptr<HwFrameRef>>>;

    GpuSurfaceSink(FrameSlot slot, UnregisterTextureFn unregister_texture,
                   MarkTextureFrameAvailableFn mark_frame_available, void* registrar, std::int64_t texture_id);
    // Unregisters the texture when there is a registrar and a valid id.
    ~GpuSurfaceSink();

    GpuSurfaceSink(const GpuSurfaceSink&) = delete;
    GpuSurfaceSink& operator=(const GpuSurfaceSink&) = delete;

    // Replaces the held frame; the previous one is released.
    void store(std::shared_ptr<HwFrameRef> frame);
    void mark_frame_available() const;

    const FrameSlot& slot() const { return slot_; }

private:
    FrameSlot slot_;
    UnregisterTextureFn unregister_texture_;
    MarkTextureFrameAvailableFn mark_frame_available_;
    void* registrar_;
    std::int64_t texture_id_;
};

}  // namespace kest

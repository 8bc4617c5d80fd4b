/*
 * Hands hardware frames to a GPU texture through a mutex-guarded slot, and calls the engine's
 * function pointers to announce a frame and to unregister the texture at the end.
 */
#include "scrcpy/video/gpu_surface_sink.h"

#include <utility>

namespace kest {

GpuSurfaceSink::GpuSurfaceSink(FrameSlot slot, UnregisterTextureFn unregister_texture,
                               MarkTextureFrameAvailableFn mark_frame_available, void* registrar,
                               std::int64_t texture_id)
    : slot_(std::move(slot)),
      unregister_texture_(unregister_texture),
      mark_frame_available_(mark_frame_available),
      registrar_(registrar),
      texture_id_(texture_id) {}

GpuSurfaceSink::~GpuSurfaceSink() {
    // An id of 0 or below counts as no texture, so nothing is unregistered for it.
    if (registrar_ != nullptr && texture_id_ > 0 && unregister_texture_ != nullptr) {
        unregister_texture_(registrar_, texture_id_, nullptr, nullptr);
    }
}

void GpuSurfaceSink::store(std::shared_ptr<HwFrameRef> frame) {
    // Declared outside the block so that it outlives the lock; a reader of the slot need not wait
    // while a surface is freed.
    std::shared_ptr<HwFrameRef> previous;
    {
        auto held = slot_->lock();
        previous = std::exchange(*held, std::move(frame));
    }
    // `previous` is freed here, outside the slot's mutex.
}

void GpuSurfaceSink::mark_frame_available() const {
    if (mark_frame_available_ != nullptr) {
        (void)mark_frame_available_(registrar_, texture_id_);
    }
}

}  // namespace kest

#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/engine_context.h"
#include "platform/engine_texture_api.h"
#include "platform/run_loop.h"

namespace kest::platform {

// What a pixel source hands out for one pixel-buffer request: RGBA bytes,
// width * height * 4 of them.
struct PixelView {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The bytes of one request and the reference that keeps them alive until the
// engine releases the buffer (none for bytes that live for good).
struct PixelPayload {
    PixelView view;
    std::shared_ptr<const void> keep_alive;
};

// The texture's pixel source, asked once per engine request on the engine's
// raster thread.
class PixelSource {
public:
    virtual ~PixelSource() = default;
    virtual PixelPayload get_payload() = 0;
};

// Why a texture could not be registered: refused by us or by the engine, or
// failed at the engine context.
struct TextureRegistrationError {
    enum class Kind { Refused, EngineContext };
    Kind kind = Kind::Refused;
    EngineContextError engine_context = EngineContextError::PluginNotLoaded;

    // "TextureRegistrationFailed", or "EngineContextError(<kind>)".
    std::string kind_text() const;
};

// A pixel-buffer texture registered with the engine. Marking a frame
// available works from any thread; the last reference must go on the thread
// that registered it (the platform main thread), where it unregisters the
// texture.
class TextureHandle {
public:
    // On the platform main thread only. The source is kept until the engine
    // confirms the unregistration.
    static std::expected<std::shared_ptr<TextureHandle>, TextureRegistrationError> register_pixel_buffer_texture(
        std::int64_t engine_handle, std::shared_ptr<PixelSource> source);

    ~TextureHandle();
    TextureHandle(const TextureHandle&) = delete;
    TextureHandle& operator=(const TextureHandle&) = delete;

    std::int64_t id() const { return id_; }

    // Tells the engine a new frame is there: directly on the registering
    // thread, else posted to it as a notice built at registration. At most
    // one notice waits at a time.
    void mark_frame_available();

    struct EngineTexture;
    struct MarkState;

private:
    TextureHandle() = default;

    EngineTextureApi api_;
    void* registrar_ = nullptr;
    std::int64_t id_ = 0;
    std::shared_ptr<RunLoop> registering_thread_;
    std::shared_ptr<MarkState> mark_state_;
    std::shared_ptr<RunLoop::Notice> frame_notice_;
    std::unique_ptr<EngineTexture> texture_;
};

}  // namespace kest::platform

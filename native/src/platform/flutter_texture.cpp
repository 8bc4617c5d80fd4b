#include "platform/flutter_texture.h"

#include <fmt/format.h>

namespace kest::platform {

// What the engine's callbacks reach through their user data: lives from the
// registration until the engine confirms the unregistration.
struct TextureHandle::EngineTexture {
    std::shared_ptr<PixelSource> source;
};

// Shared by the handle and the notices it posts.
struct TextureHandle::MarkState {
    std::atomic<bool> registered{true};
    std::atomic<bool> notice_waiting{false};
};

namespace {

// One pixel buffer on loan to the engine, with the payload that keeps its
// bytes alive; the block is the release context.
struct PixelBufferBlock {
    KestEnginePixelBuffer descriptor{};
    std::unique_ptr<PixelPayload> payload;
};

void release_pixel_buffer(void* context) noexcept {
    std::unique_ptr<PixelBufferBlock> block(static_cast<PixelBufferBlock*>(context));
}

const KestEnginePixelBuffer* provide_pixel_buffer(std::size_t /*width*/, std::size_t /*height*/,
                                                  void* user_data) noexcept {
    // The size the engine asks for is ignored: it gets the frame as it is.
    auto* texture = static_cast<TextureHandle::EngineTexture*>(user_data);
    auto block = std::make_unique<PixelBufferBlock>();
    block->payload = texture->source->get_payload();
    const PixelView view = block->payload->get();
    block->descriptor.buffer = view.bytes.data();
    block->descriptor.width = view.width;
    block->descriptor.height = view.height;
    block->descriptor.release_callback = &release_pixel_buffer;
    block->descriptor.release_context = block.get();
    return &block.release()->descriptor;
}

void texture_unregistered(void* user_data) noexcept {
    std::unique_ptr<TextureHandle::EngineTexture> texture(static_cast<TextureHandle::EngineTexture*>(user_data));
}

TextureRegistrationError refused() { return {TextureRegistrationError::Kind::Refused, {}}; }

// Where the main thread is serviced by the engine context rather than by a
// loop of ours, posted work is pumped through the context.
std::function<bool()> wake_through_engine_context(std::shared_ptr<std::weak_ptr<RunLoop>> loop_cell) {
    return [loop_cell] {
        return run_on_main_thread([loop_cell] {
                   if (auto loop = loop_cell->lock()) loop->run_pending();
               })
            .has_value();
    };
}

}  // namespace

std::string TextureRegistrationError::kind_text() const {
    if (kind == Kind::Refused) return "TextureRegistrationFailed";
    return fmt::format("EngineContextError({})", engine_context_error_name(engine_context));
}

std::expected<std::shared_ptr<TextureHandle>, TextureRegistrationError> TextureHandle::register_pixel_buffer_texture(
    std::int64_t engine_handle, std::shared_ptr<PixelSource> source) {
    if (engine_handle <= 0 || !source) return std::unexpected(refused());
    auto api = bind_engine_texture_api();
    if (!api) return std::unexpected(refused());
    auto registrar = texture_registrar(engine_handle);
    if (!registrar) {
        return std::unexpected(TextureRegistrationError{TextureRegistrationError::Kind::EngineContext, registrar.error()});
    }
    auto loop_cell = std::make_shared<std::weak_ptr<RunLoop>>();
    auto loop = RunLoop::create_for_current_thread(wake_through_engine_context(loop_cell));
    if (!loop) return std::unexpected(refused());
    *loop_cell = *loop;

    auto texture = std::make_unique<EngineTexture>();
    texture->source = std::move(source);
    KestEngineTextureInfo info{};
    info.type = KEST_ENGINE_PIXEL_BUFFER_TEXTURE;
    info.pixel_buffer_config.callback = &provide_pixel_buffer;
    info.pixel_buffer_config.user_data = texture.get();
    const std::int64_t id =
        api->register_texture(static_cast<KestEngineTextureRegistrarRef>(*registrar), &info);
    if (id <= 0) return std::unexpected(refused());

    std::shared_ptr<TextureHandle> handle(new TextureHandle());
    handle->api_ = *api;
    handle->registrar_ = *registrar;
    handle->id_ = id;
    handle->registering_thread_ = std::move(*loop);
    handle->mark_state_ = std::make_shared<MarkState>();
    handle->texture_ = std::move(texture);
    return handle;
}

TextureHandle::~TextureHandle() {
    mark_state_->registered.store(false);
    // The engine may still be inside a pixel-buffer request: the source goes
    // only when it confirms that none will follow.
    api_.unregister_texture(static_cast<KestEngineTextureRegistrarRef>(registrar_), id_, &texture_unregistered,
                            texture_.release());
}

void TextureHandle::mark_frame_available() {
    auto mark = api_.mark_frame_available;
    auto registrar = static_cast<KestEngineTextureRegistrarRef>(registrar_);
    const std::int64_t id = id_;
    if (registering_thread_->is_owner_thread()) {
        (void)mark(registrar, id);
        return;
    }
    // One waiting notice is enough: the engine pulls the newest frame anyway.
    if (mark_state_->notice_waiting.exchange(true)) return;
    auto state = mark_state_;
    const bool posted = registering_thread_->post([state, mark, registrar, id] {
        state->notice_waiting.store(false);
        // Unregistration happens on this same thread, so this test is exact.
        if (state->registered.load()) (void)mark(registrar, id);
    });
    if (!posted) mark_state_->notice_waiting.store(false);
}

}  // namespace kest::platform

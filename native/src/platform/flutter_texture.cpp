#include "platform/flutter_texture.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace kest::platform {

namespace {

struct PixelBufferBlock;

// The idle pixel-buffer blocks of one texture: recycled, so a steady stream
// of engine requests allocates nothing. Kept alive by every block on loan.
class PixelBufferBlocks : public std::enable_shared_from_this<PixelBufferBlocks> {
public:
    static constexpr std::size_t kMaxIdle = 8;

    // Out of line: the vector's clean-up needs the complete block type.
    PixelBufferBlocks();

    std::unique_ptr<PixelBufferBlock> take();
    void give_back(std::unique_ptr<PixelBufferBlock> block);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBufferBlock>> idle_;
};

// One pixel buffer on loan to the engine, with the reference that keeps its
// bytes alive; the block is the release context.
struct PixelBufferBlock {
    KestEnginePixelBuffer descriptor{};
    std::shared_ptr<const void> keep_alive;
    std::shared_ptr<PixelBufferBlocks> home;
};

PixelBufferBlocks::PixelBufferBlocks() { idle_.reserve(kMaxIdle); }

std::unique_ptr<PixelBufferBlock> PixelBufferBlocks::take() {
    std::unique_ptr<PixelBufferBlock> block;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            block = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!block) block = std::make_unique<PixelBufferBlock>();
    block->home = shared_from_this();
    return block;
}

void PixelBufferBlocks::give_back(std::unique_ptr<PixelBufferBlock> block) {
    block->keep_alive.reset();
    block->descriptor = {};
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(block));
    // A surplus block is freed when this returns, after unlocking.
}

}  // namespace

// What the engine's callbacks reach through their user data: lives from the
// registration until the engine confirms the unregistration.
struct TextureHandle::EngineTexture {
    std::shared_ptr<PixelSource> source;
    std::shared_ptr<PixelBufferBlocks> blocks = std::make_shared<PixelBufferBlocks>();
};

// Shared by the handle and the notice it posts.
struct TextureHandle::MarkState {
    std::atomic<bool> registered{true};
};

namespace {

void release_pixel_buffer(void* context) noexcept {
    std::unique_ptr<PixelBufferBlock> block(static_cast<PixelBufferBlock*>(context));
    // The blocks may outlive the texture: the last block home keeps them.
    auto home = std::move(block->home);
    home->give_back(std::move(block));
}

const KestEnginePixelBuffer* provide_pixel_buffer(std::size_t /*width*/, std::size_t /*height*/,
                                                  void* user_data) noexcept {
    // The size the engine asks for is ignored: it gets the frame as it is.
    auto* texture = static_cast<TextureHandle::EngineTexture*>(user_data);
    auto block = texture->blocks->take();
    PixelPayload payload = texture->source->get_payload();
    block->keep_alive = std::move(payload.keep_alive);
    block->descriptor.buffer = payload.view.bytes.data();
    block->descriptor.width = payload.view.width;
    block->descriptor.height = payload.view.height;
    block->descriptor.release_callback = &release_pixel_buffer;
    block->descriptor.release_context = block.get();
    return &block.release()->descriptor;
}

void texture_unregistered(void* user_data) noexcept {
    std::unique_ptr<TextureHandle::EngineTexture> texture(static_cast<TextureHandle::EngineTexture*>(user_data));
}

TextureRegistrationError refused() { return {TextureRegistrationError::Kind::Refused, {}}; }

// Where the main thread is serviced by the engine context rather than by a
// loop of ours, posted work is pumped through the context. One pump waits
// there at a time (it runs everything queued before it starts), so waking
// allocates nothing; the pump holds the wake alive until it has run.
class EngineContextWake : public std::enable_shared_from_this<EngineContextWake> {
public:
    static std::function<bool()> hook(const std::shared_ptr<EngineContextWake>& wake) {
        return [wake] { return wake->request_pump(); };
    }

    // Set once, on the main thread, before anything is posted.
    void set_loop(const std::shared_ptr<RunLoop>& loop) { loop_ = loop; }

private:
    bool request_pump() {
        if (pump_waiting_.exchange(true)) return true;
        auto self = weak_from_this().lock();
        if (!self) {
            pump_waiting_.store(false);
            return false;
        }
        self_while_waiting_ = std::move(self);
        if (post_to_main_thread(&pump, this)) return true;
        pump_waiting_.store(false);
        self_while_waiting_.reset();
        return false;
    }

    static void pump(void* data) noexcept {
        auto* wake = static_cast<EngineContextWake*>(data);
        auto keep = std::move(wake->self_while_waiting_);
        wake->pump_waiting_.store(false);
        if (auto loop = wake->loop_.lock()) loop->run_pending();
    }

    std::weak_ptr<RunLoop> loop_;
    std::atomic<bool> pump_waiting_{false};
    std::shared_ptr<EngineContextWake> self_while_waiting_;
};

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
    auto wake = std::make_shared<EngineContextWake>();
    auto loop = RunLoop::create_for_current_thread(EngineContextWake::hook(wake));
    if (!loop) return std::unexpected(refused());
    wake->set_loop(*loop);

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
    handle->frame_notice_ = std::make_shared<RunLoop::Notice>(
        [state = handle->mark_state_, mark = api->mark_frame_available,
         registrar = static_cast<KestEngineTextureRegistrarRef>(*registrar), id] {
            // Unregistration happens on this same thread, so this test is exact.
            if (state->registered.load()) (void)mark(registrar, id);
        });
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
    if (registering_thread_->is_owner_thread()) {
        (void)api_.mark_frame_available(static_cast<KestEngineTextureRegistrarRef>(registrar_), id_);
        return;
    }
    // One waiting notice is enough: the engine pulls the newest frame anyway.
    (void)registering_thread_->post(frame_notice_);
}

}  // namespace kest::platform

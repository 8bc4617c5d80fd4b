#include "scrcpy/video/texture_registration.h"

#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/immortal.h"
#include "core/shared.h"
#include "logging/log.h"
#include "platform/engine_context.h"

namespace kest {

namespace {

constexpr std::string_view kTimedOutWaiting = "timed out waiting on channel";
constexpr std::string_view kSenderClosed = "channel is empty and sending half is closed";

using Registration = std::pair<std::int64_t, SharedTexture>;

// One result on its way from the main thread to the waiting caller. Whoever
// ends up dropping a texture that was never taken out (the caller gave up)
// hands it back to the main thread instead of releasing it in place.
class CreatedTexture {
public:
    explicit CreatedTexture(Result<Registration> result) : result_(std::move(result)) {}
    CreatedTexture(CreatedTexture&&) noexcept = default;
    CreatedTexture& operator=(CreatedTexture&&) = delete;
    ~CreatedTexture() {
        if (result_ && result_->second) release_texture_on_main_thread(result_->second);
    }

    Result<Registration> take() { return std::exchange(result_, fail(std::string())); }

private:
    Result<Registration> result_;
};

Result<Registration> register_here(std::int64_t engine_handle, std::shared_ptr<LatestFrameProvider> provider) {
    auto texture = TextureHandle::register_pixel_buffer_texture(engine_handle, std::move(provider));
    if (!texture) {
        return failf("Failed to register the Flutter texture with the texture layer: {}", texture.error().kind_text());
    }
    const std::int64_t id = (*texture)->id();
    return Registration{id, std::move(*texture)};
}

// Runs once on the platform main thread.
void create_texture_on_main_thread(Sender<CreatedTexture>& sender, std::int64_t engine_handle,
                                   std::shared_ptr<LatestFrameProvider> provider) {
    CreatedTexture created(register_here(engine_handle, std::move(provider)));
    // A caller that stopped waiting hands the result back: it goes right here,
    // on the main thread, which unregisters a texture at once.
    auto unsent = sender.send(std::move(created));
    unsent.reset();
}

// Runs on the platform main thread; what it captured goes with it.
void drop_texture_on_main_thread(SharedTexture& texture) { texture.reset(); }

// Tasks holding textures that could not be handed to the main thread. Kept
// for the life of the process; never destroyed, not even at exit.
Mutexed<std::vector<platform::MainThreadTask>>& leaked_textures() {
    static Immortal<Mutexed<std::vector<platform::MainThreadTask>>> leaked;
    return leaked.get();
}

}  // namespace

Result<std::pair<std::int64_t, SharedTexture>> register_texture_on_main_thread(
    std::int64_t engine_handle, std::shared_ptr<LatestFrameProvider> provider) {
    if (platform::is_main_thread()) return register_here(engine_handle, std::move(provider));

    auto [sender, receiver] = unbounded<CreatedTexture>();
    auto dispatched = platform::run_on_main_thread(
        [sender = std::move(sender), engine_handle, provider = std::move(provider)]() mutable {
            create_texture_on_main_thread(sender, engine_handle, std::move(provider));
        });
    if (!dispatched) {
        return failf("Failed to dispatch texture creation to main thread: {}",
                     platform::engine_context_error_name(dispatched.error().error));
    }

    auto received = receiver.recv_timeout(kTextureCreationTimeout);
    if (auto* error = std::get_if<RecvError>(&received)) {
        return failf("Timed out waiting for main thread texture creation: {}",
                     *error == RecvError::Timeout ? kTimedOutWaiting : kSenderClosed);
    }
    return std::get<CreatedTexture>(received).take();
}

void release_texture_on_main_thread(SharedTexture& place) {
    SharedTexture texture = std::exchange(place, nullptr);
    if (!texture) return;
    if (platform::is_main_thread()) {
        texture.reset();
        return;
    }
    auto dispatched = platform::run_on_main_thread(
        [texture = std::move(texture)]() mutable { drop_texture_on_main_thread(texture); });
    if (dispatched) return;
    log_warn(log_target::kVideo,
             "Main thread unavailable to drop texture; safely leaking handle to prevent Capsule panic");
    leaked_textures().lock()->push_back(std::move(dispatched.error().task));
}

}  // namespace kest

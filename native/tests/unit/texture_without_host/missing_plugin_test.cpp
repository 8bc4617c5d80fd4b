// This program never loads the engine-context plugin nor the engine: what
// the library meets when the host has not loaded them.
#include <gtest/gtest.h>

#include "platform/engine_context.h"
#include "scrcpy/video/texture_registration.h"

namespace kest {
namespace {

// The query has no error result, so a missing plugin has to come out as false.
TEST(MissingEngineContext, NoThreadCountsAsMain) { EXPECT_FALSE(platform::is_main_thread()); }

TEST(MissingEngineContext, EveryCallReportsPluginNotLoaded) {
    auto registrar = platform::texture_registrar(42);
    ASSERT_FALSE(registrar.has_value());
    EXPECT_EQ(registrar.error(), platform::EngineContextError::PluginNotLoaded);

    // Shows that a failed dispatch does not fall back to running the closure on the calling
    // thread.
    bool ran = false;
    auto posted = platform::run_on_main_thread([&] { ran = true; });
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().error, platform::EngineContextError::PluginNotLoaded);
    EXPECT_FALSE(ran);
}

TEST(MissingEngineContext, RegistrationCannotBeDispatched) {
    auto provider = std::make_shared<LatestFrameProvider>(std::make_shared<LatestFrameSlot>());
    // The provider is moved into the call, so a weak pointer is what remains to watch it. It has
    // expired at the end only if the failed dispatch also destroyed the closure that held the
    // provider.
    std::weak_ptr<LatestFrameProvider> watched = provider;
    auto result = register_texture_on_main_thread(42, std::move(provider));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Failed to dispatch texture creation to main thread: PluginNotLoaded");
    EXPECT_TRUE(watched.expired()) << "the unrun closure keeps nothing alive";
}

TEST(MissingEngineContext, TextureLayerRefusesWithoutTheEngine) {
    auto provider = std::make_shared<LatestFrameProvider>(std::make_shared<LatestFrameSlot>());
    // Calls the texture layer directly, without the dispatch to the main thread, so the failure is
    // a registration error and not a dispatch error.
    auto texture = TextureHandle::register_pixel_buffer_texture(42, provider);
    ASSERT_FALSE(texture.has_value());
    EXPECT_EQ(texture.error().kind_text(), "TextureRegistrationFailed");
}

}  // namespace
}  // namespace kest

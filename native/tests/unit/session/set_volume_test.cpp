// The gain a session's audio plays with, set through the API function.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "api/scrcpy_api.h"
#include "api/session_ops.h"
#include "api/session_registry.h"
#include "scrcpy/session/scrcpy_session.h"
#include "support/fake_device_server.h"

namespace kest {
namespace {

using test::FakeDeviceServer;
using test::Script;

// The gain the session's audio player holds, as the output callbacks read it.
std::optional<float> stored_volume(const std::string& id) {
    // An unknown id and a session without audio both give nullopt, which compares unequal to every
    // float, so a check against an expected gain fails instead of passing by accident.
    auto handle = get_session(id);
    if (!handle) return std::nullopt;
    std::optional<float> volume;
    with_locked_session(*handle, [&](ScrcpySession& session) {
        if (session.audio()) volume = *session.audio()->volume()->read();
    });
    return volume;
}

TEST(SetVolume, ClampsToTheRangeAndRefusesANaNKeepingTheGain) {
    auto server = FakeDeviceServer::start({Script().handshake().stream_header(codec_id::kRaw)});
    auto connected = api::scrcpy_connect("vol", 0, "127.0.0.1", server->port(), false, true, false);
    ASSERT_TRUE(connected) << connected.error().debug();

    // Negating kNaN only flips its sign bit, so both NaN rows below must be refused, while the
    // infinities count as numbers and are clamped.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float requested;
        bool accepted;
        float stored;
    };
    // The rows share one session and depend on their order: a refused row expects the gain left by
    // the row before. Setting 0.5 first makes "unchanged" visible. Then 3.0 is stored as 2.0,
    // minus infinity as 0.0 and plus infinity as 2.0.
    const Case cases[] = {
        {0.5f, true, 0.5f}, {kNaN, false, 0.5f}, {-kNaN, false, 0.5f},
        {3.0f, true, 2.0f}, {-kInf, true, 0.0f}, {kInf, true, 2.0f},
    };
    for (const auto& c : cases) {
        const auto set = api::scrcpy_set_volume("vol", c.requested);
        EXPECT_EQ(set.has_value(), c.accepted) << c.requested;
        if (!set) {
            EXPECT_EQ(set.error().message(), "The volume is not a number");
        }
        // Exact comparison works because 0, 0.5 and 2 have exact float values.
        EXPECT_EQ(stored_volume("vol"), c.stored) << "after " << c.requested;
    }
    api::scrcpy_close("vol");
}

TEST(SetVolume, ANaNIsRefusedAlsoWithoutAudio) {
    auto server = FakeDeviceServer::start({Script().handshake()});
    auto connected = api::scrcpy_connect("quiet", 0, "127.0.0.1", server->port(), false, false, true);
    ASSERT_TRUE(connected) << connected.error().debug();
    EXPECT_TRUE(api::scrcpy_set_volume("quiet", 1.5f)) << "no audio: nothing to set, still success";
    // The same session just accepted 1.5, so this refusal must come from the value and not from
    // the missing audio.
    EXPECT_FALSE(api::scrcpy_set_volume("quiet", std::numeric_limits<float>::quiet_NaN()));
    api::scrcpy_close("quiet");
}

}  // namespace
}  // namespace kest

// libyuv and RtAudio link and work in every build of the library.
#include <RtAudio.h>
#include <libyuv.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kest {
namespace {

TEST(Libyuv, ConvertsI420WhiteAndBlackToArgb) {
    // 2x2 frame, limited range: luma 235 is white, 16 is black, chroma neutral.
    const std::array<std::uint8_t, 4> y = {235, 16, 235, 16};
    const std::array<std::uint8_t, 1> u = {128};
    const std::array<std::uint8_t, 1> v = {128};
    std::array<std::uint8_t, 16> argb{};
    ASSERT_EQ(libyuv::I420ToARGB(y.data(), 2, u.data(), 1, v.data(), 1, argb.data(), 8, 2, 2), 0);
    for (int px = 0; px < 4; ++px) {
        const int expected = (px % 2 == 0) ? 255 : 0;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(argb[px * 4 + ch], expected, 2) << "pixel " << px << " channel " << ch;
        }
        EXPECT_EQ(argb[px * 4 + 3], 255) << "pixel " << px << " alpha";
    }
}

TEST(RtAudio, HasABackendThatEnumeratesDevices) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    ASSERT_FALSE(apis.empty());
    EXPECT_NE(apis.front(), RtAudio::RTAUDIO_DUMMY);
    EXPECT_FALSE(RtAudio::getApiName(apis.front()).empty());
    // Enumerating may find no device on a build machine; it must not fail.
    RtAudio audio(apis.front());
    EXPECT_EQ(audio.getCurrentApi(), apis.front());
    (void)audio.getDeviceCount();
}

}  // namespace
}  // namespace kest

#include "scrcpy/recorder/mp4_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "recording_fixtures.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::DevicePacket;
using test::DeviceStream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int64_t kDeviceStartUs = 5'000'000;

// A scratch folder per test, removed afterwards.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = fmt::format("kest-rec-{}-{}-{}", info->name(),
                                       std::chrono::steady_clock::now().time_since_epoch().count(), counter++);
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / name;
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (std::getenv("KEEP_RECORDINGS")) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path file(const std::string& name) const { return dir_ / name; }

    static DeviceStream load(const std::string& name, std::int64_t first_pts_us = kDeviceStartUs) {
        auto stream = test::load_device_stream(name, first_pts_us);
        EXPECT_TRUE(stream) << stream.error().debug();
        return stream ? std::move(*stream) : DeviceStream{};
    }

    static Mp4Recorder create(const fs::path& path, CodecId video, std::uint32_t width, std::uint32_t height,
                              std::optional<CodecId> audio = std::nullopt,
                              std::optional<Bytes> audio_config = std::nullopt) {
        auto recorder = Mp4Recorder::create(path.string(), video, width, height, audio, std::move(audio_config));
        if (!recorder) ADD_FAILURE() << recorder.error().debug();
        return std::move(*recorder);
    }

    static void write_video(Mp4Recorder& recorder, const DevicePacket& packet) {
        auto ok = recorder.write_video_packet(packet.data, packet.pts_us, packet.key, packet.config);
        EXPECT_TRUE(ok) << ok.error().debug();
    }
    static void write_audio(Mp4Recorder& recorder, const DevicePacket& packet) {
        EXPECT_TRUE(recorder.write_audio_packet(packet.data, packet.pts_us, packet.config));
    }

    static test::Recording read_back(const fs::path& path) {
        auto recording = test::read_recording(path);
        EXPECT_TRUE(recording) << recording.error().debug();
        return recording ? std::move(*recording) : test::Recording{};
    }

    fs::path dir_;
};

bool strictly_increasing(const std::vector<std::int64_t>& values) {
    return std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end();
}

// ---------------------------------------------------------------------------
// Real streams through the muxer and back.

struct RoundTripCase {
    const char* name;
    const char* video_file;
    CodecId video_codec;
    AVCodecID expected_video;
    const char* audio_file;  // nullptr: no audio
    std::optional<CodecId> audio_codec;
    AVCodecID expected_audio;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RecorderRoundTrip : public RecorderTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RecorderRoundTrip, WritesEveryPacketOnOneTimeline) {
    const auto& param = GetParam();
    const DeviceStream video = load(param.video_file);
    const std::optional<DeviceStream> audio =
        param.audio_file ? std::optional(load(param.audio_file)) : std::nullopt;
    ASSERT_FALSE(video.packets.empty());
    const fs::path path = file("out.mp4");

    // The order a session sees: configurations first, then media by device time.
    std::vector<std::pair<bool, DevicePacket>> order;  // true: video
    order.emplace_back(true, video.config());
    if (audio) order.emplace_back(false, audio->config());
    std::vector<std::pair<bool, DevicePacket>> media;
    for (const auto& p : video.media()) media.emplace_back(true, p);
    if (audio) {
        for (const auto& p : audio->media()) media.emplace_back(false, p);
    }
    std::stable_sort(media.begin(), media.end(), [](const auto& a, const auto& b) {
        return a.second.pts_us < b.second.pts_us || (a.second.pts_us == b.second.pts_us && a.first && !b.first);
    });
    order.insert(order.end(), media.begin(), media.end());

    {
        Mp4Recorder recorder = create(path, param.video_codec, 0, 0, param.audio_codec);
        for (const auto& [is_video, packet] : order) {
            if (is_video) {
                recorder.update_video_size(static_cast<std::uint32_t>(video.width),
                                           static_cast<std::uint32_t>(video.height));
                write_video(recorder, packet);
            } else {
                write_audio(recorder, packet);
            }
        }
    }

    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), audio ? 2u : 1u);

    const auto& video_out = recording.streams[0];
    EXPECT_EQ(video_out.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video_out.codec, param.expected_video);
    EXPECT_EQ(video_out.width, video.width);
    EXPECT_EQ(video_out.height, video.height);
    std::vector<std::int64_t> expected_video_us;
    for (const auto& p : video.media()) expected_video_us.push_back(p.pts_us - video.media().front().pts_us);
    EXPECT_THAT(video_out.pts_us(), ElementsAreArray(expected_video_us));

    if (audio) {
        const auto& audio_out = recording.streams[1];
        EXPECT_EQ(audio_out.type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(audio_out.codec, param.expected_audio);
        EXPECT_EQ(audio_out.pts.size(), audio->media().size());
        EXPECT_TRUE(strictly_increasing(audio_out.pts));
    }

    auto frames = test::decode_recorded_video(path);
    ASSERT_TRUE(frames) << frames.error().debug();
    EXPECT_EQ(*frames, static_cast<int>(video.media().size()));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RecorderRoundTrip,
    ::testing::Values(
        RoundTripCase{"h264", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, nullptr, std::nullopt,
                      AV_CODEC_ID_NONE},
        RoundTripCase{"h264_aac", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, "audio.aac.mka",
                      codec_id::kAac, AV_CODEC_ID_AAC},
        RoundTripCase{"h264_opus", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, "audio.opus.mka",
                      codec_id::kOpus, AV_CODEC_ID_OPUS},
        RoundTripCase{"h265_aac", "video.h265", codec_id::kH265, AV_CODEC_ID_HEVC, "audio.aac.mka",
                      codec_id::kAac, AV_CODEC_ID_AAC},
        RoundTripCase{"av1_opus", "video.av1.ivf", codec_id::kAv1, AV_CODEC_ID_AV1, "audio.opus.mka",
                      codec_id::kOpus, AV_CODEC_ID_OPUS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest

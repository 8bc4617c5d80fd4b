/*
 * Feeds recorded device streams and hand-made packets to Mp4Recorder, then reads the finished file
 * back to check its tracks, times and codec configuration. A test usually creates the recorder in
 * an inner scope, writes packets, and lets the scope end, since destroying the recorder completes
 * the file. The fixtures build on one another: a scratch folder with load, write and read-back
 * helpers, then loaded streams with known key frame positions, then parameterised variants.
 * Packets carry device times, while the file's times count from the first written key frame. The
 * remaining tests cover refused paths, sessions with nothing to record and header failures.
 */
#include "scrcpy/recorder/mp4_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <stdexcept>

#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recording_fixtures.h"
#include "support/fake_device_server.h"
#include "support/temp_path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::DevicePacket;
using test::DeviceStream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Far from zero on purpose of the checks: a recording that kept device times would start five
// seconds in rather than at 0.
constexpr std::int64_t kDeviceStartUs = 5'000'000;

// A scratch folder per test, removed afterwards.
class RecorderTest : public ::testing::Test {
protected:
    // Parameterised test names contain a slash, as in "WritesEveryPacketOnOneTimeline/h264". Left
    // in, it would be taken as a folder separator, so it becomes an underscore.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = fmt::format("kest-rec-{}", info->name());
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = test::unique_temp_path(name);
        fs::create_directories(dir_);
    }
    // Runs after the test body's locals are destroyed, so the recorders have let go of their
    // files. Errors are ignored because a failed cleanup says nothing about the recorder.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path file(const std::string& name) const { return dir_ / name; }

    // Loads a stream with its times shifted to start at first_pts_us. A failure is recorded but
    // does not stop the test: the caller gets an empty stream, so check it before indexing.
    static DeviceStream load(const std::string& name, std::int64_t first_pts_us = kDeviceStartUs) {
        auto stream = test::load_device_stream(name, first_pts_us);
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(stream) << stream.error().debug();
        return stream ? std::move(*stream) : DeviceStream{};
    }

    static Mp4Recorder create(const fs::path& path, CodecId video, std::uint32_t width, std::uint32_t height,
                              std::optional<CodecId> audio = std::nullopt,
                              std::optional<Bytes> audio_config = std::nullopt) {
        auto recorder = Mp4Recorder::create(path.string(), video, width, height, audio, std::move(audio_config));
        // GoogleTest reports an exception as a failure of the running test.
        if (!recorder) throw std::runtime_error(recorder.error().debug());
        return std::move(*recorder);
    }

    // A write that drops the packet also counts as success, so passing here does not prove the
    // packet is in the file. Tests check that by reading the file back.
    static void write_video(Mp4Recorder& recorder, const DevicePacket& packet) {
        auto ok = recorder.write_video_packet(packet.data, packet.pts_us, packet.key, packet.config);
        EXPECT_TRUE(ok) << ok.error().debug();
    }
    static void write_audio(Mp4Recorder& recorder, const DevicePacket& packet) {
        EXPECT_TRUE(recorder.write_audio_packet(packet.data, packet.pts_us, packet.config));
    }

    // Pass EditList::Apply to see times as a player would. As in load(), a failure yields an empty
    // Recording, so tests assert the stream count before indexing.
    static test::Recording read_back(const fs::path& path, test::EditList edit_list = test::EditList::Ignore) {
        auto recording = test::read_recording(path, edit_list);
        EXPECT_TRUE(recording) << recording.error().debug();
        return recording ? std::move(*recording) : test::Recording{};
    }

    fs::path dir_;
};

// Builds for Windows carry only the muxers the product needs.
bool have_muxer_for(const std::string& file_name) {
    // Decides from the file name alone; nothing is opened or created.
    return av_guess_format(nullptr, file_name.c_str(), nullptr) != nullptr;
}

bool strictly_increasing(const std::vector<std::int64_t>& values) {
    // Looks for a neighbouring pair where the first value is not smaller than the second. {0, 5,
    // 5} contains the pair 5, 5 and answers false; an empty or one-element list answers true.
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

// RecorderTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class RecorderRoundTrip : public RecorderTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Merges the streams into the order a live session would deliver, records them, and compares the
// file with the input: track layout, exact video times, audio packet count and order, and finally
// the number of decodable frames.
TEST_P(RecorderRoundTrip, WritesEveryPacketOnOneTimeline) {
    const auto& param = GetParam();
    const DeviceStream video = load(param.video_file);
    const std::optional<DeviceStream> audio =
        param.audio_file ? std::optional(load(param.audio_file)) : std::nullopt;
    // Fatal because front() and config() below need at least one packet.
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
    // Ties go to video: the first key frame sets the origin that audio is placed against, so it
    // has to be written before audio of the same time. The stable sort keeps packets of one stream
    // with equal times in their original order.
    std::stable_sort(media.begin(), media.end(), [](const auto& a, const auto& b) {
        return a.second.pts_us < b.second.pts_us || (a.second.pts_us == b.second.pts_us && a.first && !b.first);
    });
    order.insert(order.end(), media.begin(), media.end());

    {
        // Created with size 0 x 0, which means not known yet; update_video_size supplies it before
        // the first video packet. The end of this scope finishes the file before it is read.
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

    // As a player reads it: every packet lies inside the edit list.
    const test::Recording recording = read_back(path, test::EditList::Apply);
    // The video track comes first and the audio track, if present, second; the indexes below rely
    // on that.
    ASSERT_EQ(recording.streams.size(), audio ? 2u : 1u);

    const auto& video_out = recording.streams[0];
    EXPECT_EQ(video_out.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video_out.codec, param.expected_video);
    EXPECT_EQ(video_out.width, video.width);
    EXPECT_EQ(video_out.height, video.height);
    std::vector<std::int64_t> expected_video_us;
    // File times count from the first media packet: if that one has device time 5,000,000, a
    // packet at 5,040,000 is expected at 40,000.
    for (const auto& p : video.media()) expected_video_us.push_back(p.pts_us - video.media().front().pts_us);
    EXPECT_THAT(video_out.pts_us(), ElementsAreArray(expected_video_us));

    if (audio) {
        const auto& audio_out = recording.streams[1];
        EXPECT_EQ(audio_out.type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(audio_out.codec, param.expected_audio);
        // Audio is checked by packet count and rising times, not against exact microseconds as
        // video is.
        EXPECT_EQ(audio_out.pts.size(), audio->media().size());
        EXPECT_TRUE(strictly_increasing(audio_out.pts));
    }

    auto frames = test::decode_recorded_video(path);
    ASSERT_TRUE(frames) << frames.error().debug();
    // Decoding goes further than reading packets back: it also needs usable codec configuration in
    // the file. One frame is expected per media packet.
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

// ---------------------------------------------------------------------------
// What opens the file and where its time origin lies.

class RecorderTimeline : public RecorderTest {
protected:
    // The base call comes first because it creates the folder. The assertions pin the facts the
    // tests index by: frames 0 and 10 are key frames, frame 5 is not, and frame 20 exists. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        RecorderTest::SetUp();
        video_ = load("video.h264");
        audio_ = load("audio.aac.mka");
        ASSERT_GE(video_.media().size(), 21u);
        ASSERT_TRUE(video_.media()[0].key);
        ASSERT_FALSE(video_.media()[5].key);
        ASSERT_TRUE(video_.media()[10].key);
    }

    // Skips the configuration packet at index 0, so frame(0) is the first media packet. at()
    // throws on an index past the end instead of reading beyond the vector.
    const DevicePacket& frame(std::size_t i) const { return video_.packets.at(i + 1); }

    // An audio packet with real AAC bytes at the given device time.
    DevicePacket audio_at(std::int64_t pts_us) const {
        DevicePacket packet = audio_.media().front();
        packet.pts_us = pts_us;
        return packet;
    }

    DeviceStream video_;
    DeviceStream audio_;
};

// A video packet needs two things to open the file here: a known size and a key frame. The steps
// withhold one and then the other, and what was sent before frame 10 must not show up in the
// result.
TEST_F(RecorderTimeline, NothingIsWrittenBeforeAKeyFrameWithAKnownSize) {
    const fs::path path = file("gated.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 0, 0, codec_id::kAac);
        write_audio(recorder, audio_at(frame(0).pts_us));  // no video written yet
        write_video(recorder, frame(0));                  // key frame, but the size is unknown
        EXPECT_FALSE(recorder.header_written());
        recorder.update_video_size(320, 240);
        write_video(recorder, frame(5));  // not a key frame
        EXPECT_FALSE(recorder.header_written());
        write_audio(recorder, audio_at(frame(5).pts_us));
        // Frame 10 is a key frame and the size is now known, so it opens the file. Frames 10 to 20
        // make the 11 packets expected below, and frame 10 becomes time 0.
        for (std::size_t i = 10; i < 21; ++i) write_video(recorder, frame(i));
        EXPECT_TRUE(recorder.header_written());
    }
    // The muxer leaves a track without samples out of the file.
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    const auto video_us = recording.streams[0].pts_us();
    ASSERT_EQ(video_us.size(), 11u);
    EXPECT_EQ(video_us.front(), 0);
    // The distance between frames is kept; only the starting point moves.
    EXPECT_EQ(video_us[1], frame(11).pts_us - frame(10).pts_us);
}

TEST_F(RecorderTimeline, ConfigurationOpensTheFileButTheKeyFrameSetsTheOrigin) {
    const fs::path path = file("config-first.mp4");
    DevicePacket config = video_.config();
    config.pts_us = 100;  // earlier than any frame: must not become the origin
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240);
        write_video(recorder, config);
        // With the size given at creation, the configuration packet is enough to write the header,
        // before any key frame arrives.
        EXPECT_TRUE(recorder.header_written());
        write_video(recorder, frame(0));
        write_video(recorder, frame(1));
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    // Had the configuration's time of 100 become the origin, a frame at 5,000,000 would appear at
    // 4,999,900 instead of 0.
    EXPECT_THAT(recording.streams[0].pts_us(), ElementsAre(0, frame(1).pts_us - frame(0).pts_us));
    EXPECT_FALSE(recording.streams[0].extradata.empty());
}

TEST_F(RecorderTimeline, KeyFrameWithoutConfigurationBecomesTheExtradata) {
    // The first key frame carries its parameter sets in-band; it must be enough
    // to make the file decodable.
    const fs::path path = file("key-first.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240);
        // media() leaves out the configuration packet, so the recorder sees frames alone and has
        // to take the parameter sets from the first one.
        for (const auto& packet : video_.media()) write_video(recorder, packet);
    }
    auto frames = test::decode_recorded_video(path);
    ASSERT_TRUE(frames) << frames.error().debug();
    EXPECT_EQ(*frames, static_cast<int>(video_.media().size()));
}

// An empty expected_us means the packet is dropped and the file ends up with no audio track at
// all.
struct AudioOffsetCase {
    const char* name;
    std::int64_t offset_us;  // from the first written video frame
    std::vector<std::int64_t> expected_us;
};

void PrintTo(const AudioOffsetCase& c, std::ostream* os) { *os << c.name; }

class RecorderAudioOffset : public RecorderTimeline, public ::testing::WithParamInterface<AudioOffsetCase> {};

// Writes one audio packet at an offset from the first key frame and one with the time -1. The
// second must leave no trace: the expected lists hold at most the first packet's time.
TEST_P(RecorderAudioOffset, AudioIsPlacedAgainstTheVideoOrigin) {
    const fs::path path = file("offset.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240, codec_id::kAac);
        write_video(recorder, video_.config());
        write_video(recorder, frame(0));
        write_audio(recorder, audio_at(frame(0).pts_us + GetParam().offset_us));
        write_audio(recorder, audio_at(-1));  // no time at all
        write_video(recorder, frame(1));
    }
    // The muxer leaves a track without samples out of the file.
    const test::Recording recording = read_back(path, test::EditList::Apply);
    ASSERT_EQ(recording.streams.size(), GetParam().expected_us.empty() ? 1u : 2u);
    if (recording.streams.size() == 2) {
        EXPECT_THAT(recording.streams[1].pts_us(), ElementsAreArray(GetParam().expected_us));
    }
}

// With the origin at 5,000,000, an offset of -20,000 puts the audio at 4,980,000, before the file
// begins, so it is dropped. At 20,000 it lands on 20,000, and at 0 it shares the video's start and
// is kept.
INSTANTIATE_TEST_SUITE_P(Offsets, RecorderAudioOffset,
                         ::testing::Values(AudioOffsetCase{"older_is_dropped", -20'000, {}},
                                           AudioOffsetCase{"younger_is_written", 20'000, {20'000}},
                                           AudioOffsetCase{"same_time", 0, {0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Container times within a track must rise, so a packet that does not move forward is placed one
// tick after the last one. With frame 1 at tick t, the repeat gets t + 1 and the earlier packet t
// + 2, whatever its own time was.
TEST_F(RecorderTimeline, RepeatedOrEarlierTimesStillAdvanceByOneTick) {
    const fs::path path = file("same-time.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240);
        write_video(recorder, video_.config());
        write_video(recorder, frame(0));
        DevicePacket repeated = frame(1);
        write_video(recorder, repeated);
        write_video(recorder, repeated);
        DevicePacket earlier = frame(2);
        earlier.pts_us = frame(1).pts_us - 10;  // later than the origin, earlier than the last
        write_video(recorder, earlier);
        DevicePacket before_origin = frame(3);
        // One microsecond before the origin has no place on the file's timeline. That is why five
        // media packets after the configuration give four in the file.
        before_origin.pts_us = frame(0).pts_us - 1;
        write_video(recorder, before_origin);  // dropped
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    const auto& video = recording.streams[0];
    ASSERT_EQ(video.pts.size(), 4u);
    EXPECT_EQ(video.pts[2], video.pts[1] + 1);
    EXPECT_EQ(video.pts[3], video.pts[2] + 1);
}

// Sizes may change until the header is written, and the last one wins: 100 x 100, then 200 x 200,
// then 320 x 240. The 640 x 480 that follows the header has no effect, and frames go on being
// recorded.
TEST_F(RecorderTimeline, SizeIsFixedOnceTheHeaderIsWritten) {
    const fs::path path = file("size.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 100, 100);
        recorder.update_video_size(200, 200);
        recorder.update_video_size(320, 240);
        write_video(recorder, video_.config());
        recorder.update_video_size(640, 480);
        for (std::size_t i = 0; i < 12; ++i) write_video(recorder, frame(i));
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    EXPECT_EQ(recording.streams[0].width, 320);
    EXPECT_EQ(recording.streams[0].height, 240);
    EXPECT_EQ(recording.streams[0].pts.size(), 12u);
}

// ---------------------------------------------------------------------------
// Audio configuration and which audio codecs are recorded at all.

enum class AacConfigSource { Default, AtCreation, PacketBeforeHeader, PacketAfterHeader };

// source says when, if at all, the device's configuration reaches the recorder; expected is the
// extradata the finished file must hold.
struct AacConfigCase {
    const char* name;
    AacConfigSource source;
    Bytes expected;
};

void PrintTo(const AacConfigCase& c, std::ostream* os) { *os << c.name; }

class RecorderAacConfig : public RecorderTimeline, public ::testing::WithParamInterface<AacConfigCase> {};

// The configuration is stored with the header, so it counts if it arrives at creation or in a
// packet before the first video. Later it is accepted without an error but changes nothing, and
// the file keeps the default.
TEST_P(RecorderAacConfig, FileCarriesTheRightAudioSpecificConfig) {
    // AAC-LC, 44100 Hz, mono: distinct from the default.
    const Bytes device_config{0x12, 0x08};
    const fs::path path = file("aac.mp4");
    {
        const auto source = GetParam().source;
        Mp4Recorder recorder =
            create(path, codec_id::kH264, 320, 240, codec_id::kAac,
                   source == AacConfigSource::AtCreation ? std::optional(device_config) : std::nullopt);
        const DevicePacket config{device_config, 0, false, true};
        // Comes before the video configuration, which writes the header here; swapping these two
        // lines would turn this case into the "after header" one.
        if (source == AacConfigSource::PacketBeforeHeader) write_audio(recorder, config);
        write_video(recorder, video_.config());
        write_video(recorder, frame(0));
        if (source == AacConfigSource::PacketAfterHeader) write_audio(recorder, config);
        // A track without samples is left out of the file, so one real audio packet is needed to
        // have extradata to look at.
        write_audio(recorder, audio_at(frame(0).pts_us));
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 2u);
    EXPECT_THAT(recording.streams[1].extradata, ElementsAreArray(GetParam().expected));
}

// The two bytes split into 5 bits of object type, 4 of rate index and 4 of channels. 0x11 0x90
// reads 2, 3, 2: AAC LC, 48 kHz, stereo. 0x12 0x08 reads 2, 4, 1: AAC LC, 44.1 kHz, mono.
INSTANTIATE_TEST_SUITE_P(
    Sources, RecorderAacConfig,
    ::testing::Values(AacConfigCase{"default", AacConfigSource::Default, {0x11, 0x90}},
                      AacConfigCase{"given_at_creation", AacConfigSource::AtCreation, {0x12, 0x08}},
                      AacConfigCase{"packet_before_header", AacConfigSource::PacketBeforeHeader, {0x12, 0x08}},
                      AacConfigCase{"packet_after_header_ignored", AacConfigSource::PacketAfterHeader, {0x11, 0x90}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTimeline, DefaultOpusHeaderDescribesStereoAt48k) {
    const fs::path path = file("opus.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240, codec_id::kOpus);
        write_video(recorder, video_.config());
        write_video(recorder, frame(0));
        // The stream is loaded to start at frame 0's time, so its first packet is not older than
        // the origin and is kept.
        write_audio(recorder, load("audio.opus.mka", frame(0).pts_us).media().front());
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 2u);
    const Bytes& head = recording.streams[1].extradata;
    // 19 bytes is an OpusHead without a channel mapping table: 8 of magic, then version, channel
    // count, pre-skip, input rate, gain and mapping family.
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(head[9], 2);                                                   // channels
    // The rate is stored low byte first: 0x80 + 0xBB x 256 = 128 + 47872 = 48000.
    EXPECT_THAT(Bytes(head.begin() + 12, head.begin() + 16), ElementsAre(0x80, 0xBB, 0x00, 0x00));  // 48000
}

struct VideoOnlyCase {
    const char* name;
    std::optional<CodecId> audio;
};

void PrintTo(const VideoOnlyCase& c, std::ostream* os) { *os << c.name; }

// Covers codecs the recorder does not put into a file, and a session without audio. Both end in a
// normal video recording instead of an error.
class RecorderVideoOnly : public RecorderTimeline, public ::testing::WithParamInterface<VideoOnlyCase> {};

TEST_P(RecorderVideoOnly, AudioThatCannotBeMuxedIsIgnored) {
    const fs::path path = file("video-only.mp4");
    {
        // Configuration bytes are passed along even though the track will not exist; they must not
        // cause a failure.
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240, GetParam().audio, Bytes{1, 2, 3});
        // write_audio expects success, so this also shows that audio packets for an absent track
        // are accepted and discarded.
        write_audio(recorder, {Bytes{9, 9}, 0, false, true});
        write_video(recorder, video_.config());
        write_video(recorder, frame(0));
        write_audio(recorder, audio_at(frame(0).pts_us + 1000));
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    EXPECT_EQ(recording.streams[0].type, AVMEDIA_TYPE_VIDEO);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderVideoOnly,
                         ::testing::Values(VideoOnlyCase{"flac", codec_id::kFlac}, VideoOnlyCase{"raw", codec_id::kRaw},
                                           VideoOnlyCase{"none", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VideoCodecMappingCase {
    const char* name;
    CodecId device;
    AVCodecID expected;
};

void PrintTo(const VideoCodecMappingCase& c, std::ostream* os) { *os << c.name; }

class RecorderVideoCodecMapping : public RecorderTest,
                                  public ::testing::WithParamInterface<VideoCodecMappingCase> {};

// A codec the recorder does not know still gets a video track, labelled H.264, instead of failing
// at creation. The unknown id stands for values outside the named codecs.
TEST_P(RecorderVideoCodecMapping, UnrecordableCodecsAreLabelledH264) {
    // The label is all that is checked: a finished empty-bodied file needs a
    // header, so feed the H.264 stream whatever the label says.
    const DeviceStream video = load("video.h264");
    const fs::path path = file("label.mp4");
    {
        Mp4Recorder recorder = create(path, GetParam().device, 320, 240);
        write_video(recorder, video.config());
        write_video(recorder, video.media().front());
    }
    const test::Recording recording = read_back(path);
    ASSERT_EQ(recording.streams.size(), 1u);
    EXPECT_EQ(recording.streams[0].codec, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderVideoCodecMapping,
                         ::testing::Values(VideoCodecMappingCase{"vp8", codec_id::kVp8, AV_CODEC_ID_H264},
                                           VideoCodecMappingCase{"vp9", codec_id::kVp9, AV_CODEC_ID_H264},
                                           VideoCodecMappingCase{"unknown", 0x12345678, AV_CODEC_ID_H264}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures and the end of a recording.

TEST_F(RecorderTest, StoppedBeforeAnyKeyFrameLeavesAnEmptyFile) {
    const DeviceStream video = load("video.h264");
    const fs::path path = file("empty.mp4");
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240);
        // A non-key frame with a known size: the missing key frame is what keeps the header back.
        write_video(recorder, video.media()[5]);
        EXPECT_FALSE(recorder.header_written());
    }
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// When with_path_in_message is set, expected_prefix is a format string whose {} receives the path
// at run time; otherwise it is the complete message.
struct CreateFailureCase {
    const char* name;
    std::string file_name;  // inside the test folder
    bool with_path_in_message;
    std::string expected_prefix;
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

class RecorderCreateFailure : public RecorderTest, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(RecorderCreateFailure, FailsWithItsTextAndLeavesNoFile) {
    const auto& param = GetParam();
    const fs::path path = file(param.file_name);
    const std::string path_text = path.string();
    auto recorder = Mp4Recorder::create(path_text, codec_id::kH264, 320, 240, codec_id::kAac, std::nullopt);
    ASSERT_FALSE(recorder);
    const std::string expected =
        param.with_path_in_message ? fmt::format(fmt::runtime(param.expected_prefix), path_text)
                                   : param.expected_prefix;
    EXPECT_EQ(recorder.error().debug(), expected);
    // Neither failure may leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(path));
}

// The doubled braces survive the first format call as {}, which the test then fills with the path.
// If ENOENT is 2, the pattern becomes "Failed to open output file {} (code -2)". The folder is
// random per run, so the path can't be written here.
INSTANTIATE_TEST_SUITE_P(
    Paths, RecorderCreateFailure,
    ::testing::Values(
        CreateFailureCase{"unknown_extension", "clip.notacontainer", false,
                          fmt::format("Failed to allocate FFmpeg output format context (code {})", AVERROR(EINVAL))},
        CreateFailureCase{"missing_folder", "missing/clip.mp4", true,
                          fmt::format("Failed to open output file {{}} (code {})", AVERROR(ENOENT))}),
    [](const auto& info) { return std::string(info.param.name); });

struct NothingToRecordCase {
    const char* name;
    std::optional<CodecId> audio;
    std::string expected;
};

void PrintTo(const NothingToRecordCase& c, std::ostream* os) { *os << c.name; }

class RecorderNothingToRecord : public RecorderTest, public ::testing::WithParamInterface<NothingToRecordCase> {};

// With video the same codecs are quietly left out, but here nothing would remain to record, so
// creation fails. The message names the codec, and no file may be created.
TEST_P(RecorderNothingToRecord, WithoutVideoOnlyAacOrOpusCanBeRecorded) {
    const fs::path path = file("nothing.mp4");
    auto recorder = Mp4Recorder::create(path.string(), std::nullopt, 0, 0, GetParam().audio, std::nullopt);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().debug(), GetParam().expected);
    EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, RecorderNothingToRecord,
    ::testing::Values(
        NothingToRecordCase{"no_audio", std::nullopt, "Nothing to record: the session has neither video nor audio"},
        NothingToRecordCase{"raw", codec_id::kRaw,
                            "Nothing to record: the session has no video, and its PCM/RAW audio cannot be "
                            "recorded (only AAC and Opus can)"},
        NothingToRecordCase{"flac", codec_id::kFlac,
                            "Nothing to record: the session has no video, and its FLAC audio cannot be recorded "
                            "(only AAC and Opus can)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `work` with the process's standard output sent to a file; answers what
// was written there.
std::string captured_stdout(const fs::path& capture, const std::function<void()>& work) {
    // Pushes out text buffered earlier; otherwise it would land in the capture file.
    std::fflush(stdout);
    // A second handle on the real standard output, needed to put it back afterwards.
    const int saved = dup(1);
    std::FILE* sink = std::fopen(capture.string().c_str(), "wb");
    if (saved < 0 || sink == nullptr) {
        ADD_FAILURE() << "cannot redirect standard output";
        return {};
    }
    dup2(fileno(sink), 1);
    work();
    // Must come before the restore, or text still buffered by stdio would go to the real output
    // and be missing from the capture.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    std::ifstream in(capture, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parameter is a format string. {} is replaced by the listener's port; the pipe entries have
// no placeholder and stay as they are.
class RecorderUrlPath : public RecorderTest, public ::testing::WithParamInterface<const char*> {};

// FFmpeg would open these as a pipe, a TCP connection or an HTTP upload.
TEST_P(RecorderUrlPath, IsRefusedAndNothingLeavesTheProcess) {
    // A live listener, so a recorder that did connect would succeed and be counted, rather than
    // fail for want of a server.
    auto listener = test::FakeDeviceServer::start({});
    ASSERT_TRUE(listener);
    const std::string url = fmt::format(fmt::runtime(GetParam()), listener->port());
    // The result is made inside the lambda and checked after standard output is restored, hence
    // the optional that is filled later.
    std::optional<Result<Mp4Recorder>> created;
    const std::string printed = captured_stdout(file("stdout.txt"), [&] {
        created.emplace(Mp4Recorder::create(url, codec_id::kH264, 320, 240, codec_id::kAac, std::nullopt));
        // Runs only if the path was accepted. It pushes a whole stream through so that a leak
        // becomes visible in the captured output or at the listener.
        if (*created) {
            // Had it been opened, this would have gone out.
            const DeviceStream video = load("video.h264");
            for (const auto& p : video.packets) (void)(**created).write_video_packet(p.data, p.pts_us, p.key, p.config);
            { Mp4Recorder finished = std::move(**created); }
        }
    });
    ASSERT_FALSE(*created);
    EXPECT_EQ(created->error().debug(), fmt::format("Recording path is not a local file: '{}'", url));
    EXPECT_EQ(printed, "");
    // A connection may be noticed by the listener a moment later, so the count is read after a
    // short wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener->connection_count(), 0u);
}

// Test names allow letters, digits and underscores, not the punctuation of these strings, so the
// index is used instead.
INSTANTIATE_TEST_SUITE_P(Urls, RecorderUrlPath,
                         ::testing::Values("pipe:1.ts", "pipe:1.mp4", "tcp://127.0.0.1:{}/y.ts",
                                           "http://127.0.0.1:{}/y.mkv", "udp://127.0.0.1:{}/y.mp4"),
                         [](const auto& info) { return fmt::format("url{}", info.index); });

struct ContainerCase {
    const char* name;
    const char* file_name;
    bool readable;  // false: a muxer that writes files of its own; only a clean finish is expected
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class RecorderContainer : public RecorderTest, public ::testing::WithParamInterface<ContainerCase> {};

// The same calls and codecs are used for each name; the extension alone changes the container.
TEST_P(RecorderContainer, TheFileNamePicksTheMuxer) {
    if (!have_muxer_for(GetParam().file_name)) GTEST_SKIP() << "this FFmpeg build has no muxer for it";
    const DeviceStream video = load("video.h264");
    const fs::path path = file(GetParam().file_name);
    {
        Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240, codec_id::kAac);
        // The configuration is sent with -1, no time at all, and must still be usable: times
        // matter for media packets, not for this one.
        recorder.write_video_packet(video.config().data, -1, false, true);
        // Results are ignored because the image muxer may refuse packets. For readable containers
        // the packet count below shows whether they arrived.
        for (const auto& p : video.media()) (void)recorder.write_video_packet(p.data, p.pts_us, p.key, p.config);
    }
    // For the image sequence, getting here without a crash is the whole test.
    if (!GetParam().readable) return;
    const test::Recording recording = read_back(path);
    // Asks for at least one stream instead of an exact count: an AAC track was declared but got no
    // packets, and containers may treat an empty track differently.
    ASSERT_FALSE(recording.streams.empty());
    EXPECT_EQ(recording.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(recording.streams[0].pts.size(), video.media().size());
}

INSTANTIATE_TEST_SUITE_P(Names, RecorderContainer,
                         ::testing::Values(ContainerCase{"matroska", "clip.mkv", true},
                                           ContainerCase{"quicktime", "clip.mov", true},
                                           ContainerCase{"image_sequence", "clip.jpg", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, NulBytePositionIsCountedFromZero) {
    // The explicit length of 8 keeps the text after the nul byte; without it the string would end
    // at "rec". The nul is the fourth character, so its position counted from zero is 3.
    auto recorder = Mp4Recorder::create(std::string("rec\0.mp4", 8), codec_id::kH264, 1, 1, std::nullopt,
                                        std::nullopt);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().debug(), "nul byte found in provided data at position: 3");
}

TEST_F(RecorderTest, FailedHeaderIsReportedAndRetried) {
    // The WAVE muxer refuses a video stream when the header is written.
    if (!have_muxer_for("clip.wav")) GTEST_SKIP() << "this FFmpeg build has no WAVE muxer";
    const DeviceStream video = load("video.h264");
    const fs::path path = file("clip.wav");
    Mp4Recorder recorder = create(path, codec_id::kH264, 320, 240);
    // Two rounds show that a failure is not remembered as a written header: the second
    // configuration packet tries again and reports the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto written = recorder.write_video_packet(video.config().data, 0, false, true);
        ASSERT_FALSE(written);
        // The pattern must match the whole message. It accepts any negative code, since the exact
        // value is the muxer's choice.
        EXPECT_THAT(written.error().debug(), ::testing::MatchesRegex("Failed to write MP4 header \\(code -.+\\)"));
        EXPECT_FALSE(recorder.header_written());
    }
    // Still waiting for a header, the recorder drops a non-key packet without trying to write one,
    // so this succeeds where the configuration packet failed.
    EXPECT_TRUE(recorder.write_video_packet(video.media()[5].data, 0, false, false)) << "non-key packets are dropped";
}

}  // namespace
}  // namespace kest

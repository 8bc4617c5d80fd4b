/*
 * Drives AudioPlayback from set-up to audible samples against a fake audio host. Set-up opens a
 * decoder, then tries stream configurations on the fake device; packets enter through
 * handle_packet, and samples leave when a test pulls a buffer from the device by hand. No real
 * device drains the ring, so a test decides how many samples wait in it. The stream starts only
 * after enough samples are queued, so a test has to feed the playback before it pulls. Packets
 * also reach two slots shared with the caller: the active recording and the last configuration
 * packet.
 */
#include "scrcpy/audio/audio_playback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>

#include "support/audio_clip.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "support/fake_audio_output.h"
#include "support/temp_path.h"

namespace kest {
namespace {

using platform::SampleFormat;
using testing::raw_pcm;
using testing::FakeAudioHost;
using testing::FakeAudioSettings;

// Counts overlapping matches, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The tests compare the result with 1, so a log line that is missing and
// one that is printed twice both fail.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

// One device scenario with its expected outcome. A null configure leaves the six-channel default
// device as it is. layer_attempts is the number of stream configurations that reach the device,
// whether refused or accepted, and every entry of logged has to occur exactly once in the captured
// output.
struct SetUpCase {
    const char* name;
    std::function<void(FakeAudioSettings&)> configure;
    bool has_device;
    std::optional<std::string> error;  // empty: set-up succeeds
    std::size_t layer_attempts;
    std::vector<std::string> logged;
    std::optional<std::string> start_error = std::nullopt;  // empty: the stream starts once the ring is filled
};

constexpr char kStartedLine[] = "[Kest-Audio] Audio output stream started with active latency regulation\n";

// A refuse hook answers for one attempted configuration: a string refuses it with that message,
// and nullopt accepts it. This one turns down fixed buffer sizes only, so the second attempt
// succeeds.
std::optional<std::string> refuse_fixed(const platform::StreamConfig& c, SampleFormat) {
    if (c.buffer_size.fixed_frames) return std::string("fixed buffers are not offered");
    return std::nullopt;
}
// Refuses both 48 kHz attempts, with a fixed and with a default buffer, and lets the 44100 Hz
// device default through. The channel count in the message shows that the refused attempts asked
// for stereo and not for the device's six channels.
std::optional<std::string> refuse_48k(const platform::StreamConfig& c, SampleFormat) {
    if (c.sample_rate == 48000) return "no 48 kHz (" + std::to_string(c.channels) + "ch)";
    return std::nullopt;
}
// Puts channels and rate into the message, so that the reported error tells which attempt it came
// from: "refused 6ch 44100" can only be the device default, not a 48 kHz stereo attempt.
std::optional<std::string> refuse_everything(const platform::StreamConfig& c, SampleFormat) {
    return "refused " + std::to_string(c.channels) + "ch " + std::to_string(c.sample_rate);
}

class PlaybackSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(PlaybackSetUp, TriesTheConfigurationsInOrderAndLogsEachStep) {
    const auto& c = GetParam();
    // Stays empty for a case without a device, and the host then has none to offer.
    std::optional<FakeAudioSettings> settings;
    if (c.has_device) {
        settings.emplace();
        // Six channels at 44100 Hz differ from 48 kHz stereo in both values, so the fallback to
        // the device default can't be mistaken for an earlier attempt.
        settings->default_config = platform::DefaultOutputConfig{6, 44100, SampleFormat::F32};
        if (c.configure) c.configure(*settings);
    }
    FakeAudioHost host(settings);
    auto volume = create_volume();

    ::testing::internal::CaptureStderr();
    // Set-up and the first packet both run inside the stderr capture, because the line about the
    // started stream is printed only when the ring has filled, not during set-up.
    auto playback = AudioPlayback::set_up(codec_id::kRaw, volume, host);
    std::optional<Status> started;
    if (playback) {
        EXPECT_FALSE(host.device()->playing()) << "nothing to play yet";
        auto recorder = make_recorder_slot();
        auto config_slot = create_audio_config_slot();
        // Exactly kTrimTarget samples are the smallest amount that starts the output, so one
        // packet is enough to reach the start or its error.
        started = playback->handle_packet({raw_pcm(kTrimTarget, 1), 0, false}, recorder, config_slot);
    }
    // The capture ends before the first ASSERT. A fatal failure returns from the test at once and
    // would otherwise leave stderr redirected for the tests that follow.
    const std::string log = ::testing::internal::GetCapturedStderr();

    if (c.error) {
        ASSERT_FALSE(playback);
        EXPECT_EQ(playback.error().message(), *c.error);
    } else {
        ASSERT_TRUE(playback) << playback.error().debug();
        ASSERT_TRUE(started);
        if (c.start_error) {
            ASSERT_FALSE(*started);
            EXPECT_EQ(started->error().message(), *c.start_error);
            EXPECT_FALSE(host.device()->playing()) << "a stream that cannot start is released";
            EXPECT_EQ(log.find(kStartedLine), std::string::npos) << log;
        } else {
            EXPECT_TRUE(*started) << started->error().debug();
            EXPECT_EQ(count_of(log, kStartedLine), 1u) << log;
            EXPECT_TRUE(host.device()->playing());
        }
    }
    // The case without a device has nothing to ask for attempts.
    if (host.device()) {
        EXPECT_EQ(host.device()->attempts().size(), c.layer_attempts);
        if (c.error) {
            EXPECT_FALSE(host.device()->playing()) << "a failed set-up leaves no stream behind";
        }
    }
    for (const auto& line : c.logged) {
        EXPECT_EQ(count_of(log, line), 1u) << line << "\nin:\n" << log;
    }
    // Assigning an error destroys the playback held in the result, and with it the playback's
    // volume handle. Only the local handle may remain, which gives a count of 1; a failed set-up
    // has to reach the same count.
    playback = std::unexpected(Error("released"));
    EXPECT_EQ(volume.use_count(), 1) << "no volume handle outlives the playback";
}

const std::string kDeviceLine = "[Kest-Audio] Audio output device: 'Fake Output', default config: 6ch, 44100Hz, format=";
// The text in parentheses is the message from refuse_fixed, so the two have to change together.
const std::string kFixedWarn =
    "[Kest-Audio] Fixed(512) buffer unsupported (fixed buffers are not offered), retrying with BufferSize::Default\n";

// The attempt counts trace the fallback order: 1 when the fixed buffer is accepted, 2 when only
// the default buffer is, and 3 when the device default is needed or everything is refused. The U8
// and F64 devices expect 0 even though they offer 48 kHz stereo, since the sample format is
// rejected before a stream is requested. Case names become part of the test names, so they have to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Devices, PlaybackSetUp,
    ::testing::Values(
        SetUpCase{"FixedBufferAccepted", nullptr, true, std::nullopt, 1, {kDeviceLine + "F32\n"}},
        SetUpCase{"DefaultBufferAfterOneWarning", [](auto& s) { s.refuse = refuse_fixed; }, true, std::nullopt, 2,
                  {kFixedWarn}},
        SetUpCase{"DeviceDefaultConfigAsLastResort", [](auto& s) { s.refuse = refuse_48k; }, true, std::nullopt, 3,
                  {"[Kest-Audio] Fixed(512) buffer unsupported (no 48 kHz (2ch)), retrying with BufferSize::Default\n",
                   "[Kest-Audio] 48kHz default buffer failed (no 48 kHz (2ch)), retrying with device default config\n"}},
        SetUpCase{"AllAttemptsFailWithTheThirdError", [](auto& s) { s.refuse = refuse_everything; }, true,
                  std::string("refused 6ch 44100"), 3, {}},
        SetUpCase{"EightBitDeviceNeverOpensAStream",
                  [](auto& s) { s.default_config = platform::DefaultOutputConfig{2, 48000, SampleFormat::U8}; }, true,
                  platform::unsupported_stream_config_error().message(), 0,
                  {"[Kest-Audio] Audio output device: 'Fake Output', default config: 2ch, 48000Hz, format=U8\n"}},
        SetUpCase{"SixtyFourBitFloatDeviceNeverOpensAStream",
                  [](auto& s) { s.default_config = platform::DefaultOutputConfig{2, 48000, SampleFormat::F64}; }, true,
                  platform::unsupported_stream_config_error().message(), 0, {}},
        SetUpCase{"NoDevice", nullptr, false, std::string("No audio output device"), 0, {}},
        SetUpCase{"DefaultConfigUnreadable", [](auto& s) { s.default_config.reset(); }, true,
                  std::string("fake device: no default configuration"), 0, {}},
        SetUpCase{"NamelessDeviceIsUnknown", [](auto& s) { s.name.reset(); }, true, std::nullopt, 1,
                  {"[Kest-Audio] Audio output device: 'Unknown', default config: 6ch, 44100Hz, format=F32\n"}},
        SetUpCase{"StreamThatCannotStart", [](auto& s) { s.play_error = "device busy"; }, true, std::nullopt, 1, {},
                  std::string("device busy")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaybackSetUpOrder, TheDecoderIsOpenedBeforeTheDeviceIsAsked) {
    FakeAudioHost host;
    // The device would accept a stream, so an empty attempt list together with the codec error
    // shows that set-up gave up before it tried to open one.
    auto playback = AudioPlayback::set_up(0x12345678, create_volume(), host);
    ASSERT_FALSE(playback);
    EXPECT_EQ(playback.error().message(), "Unsupported audio codec: 0x12345678");
    EXPECT_TRUE(host.device()->attempts().empty());
}


// Gives each test a running set-up with the raw codec on a 16-bit stereo device at 48 kHz. Input
// and output then share one format, and at full volume a sample value can be followed unchanged
// from packet to pulled buffer.
class PlaybackPackets : public ::testing::Test {
protected:
    void SetUp() override {
        FakeAudioSettings settings;
        settings.default_config = platform::DefaultOutputConfig{2, 48000, SampleFormat::I16};
        host_.emplace(settings);
        auto playback = AudioPlayback::set_up(codec_id::kRaw, volume_, *host_);
        ASSERT_TRUE(playback) << playback.error().debug();
        playback_.emplace(std::move(*playback));
    }

    // Takes the configuration flag before the timestamp, the reverse of the packet's own field
    // order, so that most calls can leave out the timestamp. A failure is recorded but does not
    // end the test.
    void handle(const std::vector<std::uint8_t>& payload, bool config, std::uint64_t pts = 0) {
        auto handled = playback_->handle_packet({payload, pts, config}, recorder_, config_slot_);
        EXPECT_TRUE(handled) << handled.error().debug();
    }

    Volume volume_ = create_volume();
    RecorderSlot recorder_ = make_recorder_slot();
    AudioConfigSlot config_slot_ = create_audio_config_slot();
    std::optional<FakeAudioHost> host_;
    // Declared after host_ and therefore destroyed before it, so the playback never outlives the
    // host it was set up with.
    std::optional<AudioPlayback> playback_;
};

// The output starts only with a cushion to play from; before that, every
// buffer it pulled would take each packet as it lands.
TEST_F(PlaybackPackets, TheOutputStartsOnceTheRingHoldsItsCushion) {
    // Stops 100 samples short of the cushion; the next packet fills it exactly and so pins the
    // threshold from both sides.
    handle(raw_pcm(kTrimTarget - 100, 1000), false);
    EXPECT_FALSE(host_->device()->playing());
    handle(raw_pcm(100, 1000), false);
    ASSERT_TRUE(host_->device()->playing());
    *volume_->write() = 0.5f;
    // Asks for 16 samples more than the ring holds. Indices up to kTrimTarget - 1 carry 1000 * 0.5
    // = 500, and the rest shows what an underrun yields. The volume was changed after the samples
    // were queued, so it has to be applied on the way out.
    const auto pulled = host_->device()->pull<std::int16_t>(SampleFormat::I16, kTrimTarget + 16);
    ASSERT_TRUE(pulled);
    EXPECT_EQ((*pulled)[0], 500);
    EXPECT_EQ((*pulled)[kTrimTarget - 1], 500) << "nothing queued before the start is lost";
    EXPECT_EQ((*pulled)[kTrimTarget], 0) << "underrun is silence";
    EXPECT_TRUE(playback_->output_started()->load());
    // The ring is empty after the underrun and now holds just 100 samples, far below the cushion.
    // The cushion is needed for the first start only.
    handle(raw_pcm(100, 1000), false);
    EXPECT_TRUE(host_->device()->playing()) << "a playing stream stays as it is";
}

TEST_F(PlaybackPackets, LatencyIsTrimmedHarderBeforeTheOutputPulls) {
    handle(raw_pcm(5000, 1), false);
    EXPECT_EQ(playback_->queued_samples(), kTrimTarget);
    // Empties the ring and marks the output as pulling, which raises the limit. The ring must be
    // empty here, or the next packet would not leave exactly 7000 samples.
    host_->device()->pull<std::int16_t>(SampleFormat::I16, 4320);
    handle(raw_pcm(7000, 1), false);
    EXPECT_EQ(playback_->queued_samples(), 7000u) << "once playing, 75 ms may wait";
    // 75 ms of stereo at 48 kHz are 48000 * 2 * 0.075 = 7200 samples. 7000 were within that, and
    // 7000 + 201 = 7201 is one too many, so the ring is cut back to kTrimTarget and not merely to
    // the limit.
    handle(raw_pcm(201, 1), false);
    EXPECT_EQ(playback_->queued_samples(), kTrimTarget);
}

struct PlayedClipCase {
    const char* clip;
    CodecId codec;
};

class PlayedClip : public ::testing::TestWithParam<PlayedClipCase> {};

// What the device plays, pulled as it arrives: a source at any rate and
// channel count plays at its speed and pitch. (FLAC's 4096-sample packets
// exceed what the latency trim lets wait; its decoding is checked alone.)
TEST_P(PlayedClip, PlaysAtItsSpeedAndPitch) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path(GetParam().clip));
    ASSERT_TRUE(clip) << clip.error().debug();
    FakeAudioSettings settings;
    settings.default_config = platform::DefaultOutputConfig{2, 48000, SampleFormat::I16};
    FakeAudioHost host(settings);
    auto playback = AudioPlayback::set_up(GetParam().codec, create_volume(), host);
    ASSERT_TRUE(playback) << playback.error().debug();
    auto recorder = make_recorder_slot();
    auto config_slot = create_audio_config_slot();

    // The decoder gets the clip's configuration before any media packet.
    ASSERT_TRUE(playback->handle_packet({clip->config, 0, true}, recorder, config_slot));
    std::vector<std::int16_t> played;
    for (const auto& packet : clip->packets) {
        ASSERT_TRUE(playback->handle_packet({packet, 0, false}, recorder, config_slot));
        if (!playback->output_playing()) continue;
        // Pulls exactly what is queued: more would mix in silence and lengthen the result, less
        // would let the ring grow until samples are trimmed away.
        auto pulled = host.device()->pull<std::int16_t>(SampleFormat::I16, playback->queued_samples());
        ASSERT_TRUE(pulled);
        played.insert(played.end(), pulled->begin(), pulled->end());
    }
    // Halved because the samples are interleaved stereo. One second is 48000 frames; a 44.1 kHz
    // second passed on without resampling would give 44100, which is 3900 short and outside the
    // tolerance. Its 440 Hz tone would also come out near 479 Hz and fail the next check.
    EXPECT_NEAR(static_cast<double>(played.size()) / 2.0, 48000.0, 3000.0);
    EXPECT_NEAR(testing::tone_frequency(played, 0), 440.0, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, PlayedClip,
                         ::testing::Values(PlayedClipCase{"aac_44k_mono.mka", codec_id::kAac},
                                           PlayedClipCase{"opus_24k_mono.mka", codec_id::kOpus}),
                         [](const auto& info) {
                             // Test names can't contain a dot, so the extension is cut off:
                             // "aac_44k_mono.mka" becomes "aac_44k_mono".
                             std::string name = info.param.clip;
                             return name.substr(0, name.find('.'));
                         });

TEST_F(PlaybackPackets, TheSlotKeepsACopyOfTheLastConfigurationPacket) {
    // The guard is a temporary that dies with this statement, so the slot is unlocked again when
    // handle() stores a packet. The guard taken further down lives to the end of the test, so no
    // packet may follow it.
    EXPECT_FALSE(config_slot_->lock()->has_value());
    handle({1, 2, 3}, true);
    handle({4, 5}, true);
    handle({9, 9, 9, 9}, false);
    auto slot = config_slot_->lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot, (std::vector<std::uint8_t>{4, 5}));
}

// A real recording: the AAC configuration that the playback hands over
// before the header becomes the file's audio extradata, and media packets
// after the first video frame are written.
TEST(PlaybackRecording, EveryPacketReachesTheActiveRecorder) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path("aac_48k_stereo.mka"));
    ASSERT_TRUE(clip);
    FakeAudioHost host;
    auto playback = AudioPlayback::set_up(codec_id::kAac, create_volume(), host);
    ASSERT_TRUE(playback) << playback.error().debug();

    const auto path = test::unique_temp_path("kest_audio_rec.mp4").string();
    auto recorder = Mp4Recorder::create(path, codec_id::kH264, 320, 240, codec_id::kAac, std::nullopt);
    ASSERT_TRUE(recorder) << recorder.error().debug();
    auto slot = make_recorder_slot();
    ASSERT_TRUE(replace_recording(slot, std::move(*recorder)));
    auto config_slot = create_audio_config_slot();

    ASSERT_TRUE(playback->handle_packet({clip->config, 0, true}, slot, config_slot));
    std::ifstream key_file(testing::audio_clip_path("h264_key_frame.h264"), std::ios::binary);
    const std::vector<std::uint8_t> key_frame{std::istreambuf_iterator<char>(key_file), {}};
    // A file that could not be opened reads as an empty vector, so this catches a missing clip
    // before it reaches the recorder.
    ASSERT_FALSE(key_frame.empty());
    {
        // The block releases the slot before the loop below, where handle_packet has to reach the
        // same recorder.
        auto guard = slot->lock();
        (*guard)->offer_video(key_frame, 1'000'000, true, false, Dimensions{320, 240}, codec_id::kH264);
    }
    std::size_t expected_in_file = 0;
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
        // Audio is shifted by the key frame's timestamp of 1'000'000, so clip time 0 coincides
        // with the first video frame. A priming packet at -1000 would become 999'000: still a
        // valid unsigned value, but earlier than the video.
        ASSERT_TRUE(playback->handle_packet(
            {clip->packets[i], static_cast<std::uint64_t>(1'000'000 + clip->pts_us[i]), false}, slot, config_slot));
        // Audio older than the first video frame has no place in the file.
        if (clip->pts_us[i] >= 0) ++expected_in_file;
    }
    // Ends the recording before the file is opened, because the frame count read below has to be
    // the final one.
    take_recording(slot);

    // With a null pointer avformat_open_input allocates the context itself. The fields used below
    // come from the MP4 header, so no packets have to be read.
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    int audio_index = -1;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio_index = static_cast<int>(i);
    }
    ASSERT_GE(audio_index, 0);
    const auto* par = raw->streams[audio_index]->codecpar;
    // The extradata and the stream belong to the format context, so both are read before it is
    // closed.
    EXPECT_EQ(std::vector<std::uint8_t>(par->extradata, par->extradata + par->extradata_size), clip->config);
    // The stream's frame count: reading packets back would hide the priming
    // packet that the edit list cuts.
    const auto audio_packets = static_cast<std::size_t>(raw->streams[audio_index]->nb_frames);
    avformat_close_input(&raw);
    std::filesystem::remove(path);
    // Keeps the equality below from passing on an empty or very short clip.
    EXPECT_GT(expected_in_file, 40u);
    EXPECT_EQ(audio_packets, expected_in_file);
}

}  // namespace
}  // namespace kest

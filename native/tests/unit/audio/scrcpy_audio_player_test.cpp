/*
 * Runs ScrcpyAudioPlayer end to end: a scripted server sends a stream header and packets over a
 * connection, the player's demux thread reads them, and its decode thread feeds a fake output
 * device. Both threads run on their own, so the tests synchronise on log messages, device state or
 * pulled samples before they check a result. The fixture shares its volume and recording slot with
 * the player, which lets a test change the volume, collect a recording, or count handles to see
 * what was released.
 */
#include "scrcpy/audio/scrcpy_audio_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/audio_clip.h"
#include "support/fake_audio_output.h"
#include "support/fake_device_server.h"
#include "support/log_capture.h"
#include "support/temp_path.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::raw_pcm;
using test::Bytes;
using test::FakeDeviceServer;
using test::LogCapture;
using test::Script;


// Fixes stereo at 48 kHz and varies only the sample format, so when a device is rejected the
// format is the only possible cause.
testing::FakeAudioSettings device_of(SampleFormat format) {
    testing::FakeAudioSettings settings;
    settings.default_config = platform::DefaultOutputConfig{2, 48000, format};
    return settings;
}
testing::FakeAudioSettings i16_device() { return device_of(SampleFormat::I16); }

// Pulls the fake device until a buffer holds something other than silence.
std::optional<std::vector<std::int16_t>> pull_until_sound(testing::FakeAudioDevice& device, std::size_t samples) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto buffer = device.pull<std::int16_t>(SampleFormat::I16, samples);
        // A pull can come back empty-handed while there is no stream to serve it yet, which counts
        // as silence and is tried again until the deadline.
        if (buffer) {
            for (auto s : *buffer) {
                if (s != 0) return buffer;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Pulls until a whole buffer holds `value`: the raw packets of these tests
// carry one value each, so partial buffers of earlier packets are passed over.
bool pull_until_filled_with(testing::FakeAudioDevice& device, std::size_t samples, std::int16_t value) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto buffer = device.pull<std::int16_t>(SampleFormat::I16, samples);
        // Each pull consumes samples, so a mixed buffer is lost and the next one is compared
        // afresh. With two configuration samples ahead of the media packet, the first 256 may be 2
        // old values and 254 right ones; that buffer fails and a later one matches. The packet
        // therefore has to be several times longer than the buffer.
        if (buffer && *buffer == std::vector<std::int16_t>(samples, value)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Polls a condition that another thread makes true. The final call after the deadline catches a
// change during the last sleep, and it also means the condition is checked at least once with a
// timeout of zero.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class AudioPlayerTest : public ::testing::Test {
protected:
    // Passing nullopt as settings gives a host without an output device. Each call replaces
    // server_ and host_, so a test that starts a second player has to move out first whatever it
    // still needs from the first.
    Result<ScrcpyAudioPlayer> start_with(Script script, std::optional<testing::FakeAudioSettings> settings = i16_device()) {
        server_ = FakeDeviceServer::start({std::move(script)});
        host_ = std::make_shared<testing::FakeAudioHost>(std::move(settings));
        return ScrcpyAudioPlayer::start(server_->connect(), volume_, recorder_, host_);
    }

    // Declared first, so it captures from before a player starts and misses none of the early
    // messages. The players are locals of the tests and are gone before these members are
    // destroyed.
    LogCapture log_;
    Volume volume_ = create_volume();
    RecorderSlot recorder_ = make_recorder_slot();
    std::unique_ptr<FakeDeviceServer> server_;
    std::shared_ptr<testing::FakeAudioHost> host_;
};

TEST_F(AudioPlayerTest, PlaysRawPcmAndKeepsTheLastConfigurationPacket) {
    Script script;
    script.stream_header(codec_id::kRaw)
        .audio_packet(0, true, Bytes{1, 2, 3})
        .audio_packet(0, true, Bytes{4, 5})
        .audio_packet(1000, false, raw_pcm(4800, 1234));
    auto player = start_with(std::move(script));
    ASSERT_TRUE(player) << player.error().debug();
    EXPECT_EQ(player->codec_id(), codec_id::kRaw);
    EXPECT_TRUE(log_.wait_for_message("Audio codec: 0x00726177 (PCM/RAW)"));

    // The 4800 samples are more than the output needs as a cushion, so this one media packet is
    // enough to start the stream.
    ASSERT_TRUE(host_->device()->wait_playing(true, 10s));
    // The configuration packets are raw samples too (one each) and may play
    // first; the media packet's samples follow.
    EXPECT_TRUE(pull_until_filled_with(*host_->device(), 256, 1234)) << "the PCM never reached the device";

    // No wait is needed: packets are handled in order, and the media packet sent after both
    // configurations has already been heard.
    auto slot = player->audio_config()->lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot, (Bytes{4, 5}));
}

TEST_F(AudioPlayerTest, VolumeOfThePlayerReachesTheOutput) {
    Script script;
    script.stream_header(codec_id::kRaw).audio_packet(0, false, raw_pcm(4800, 1000));
    auto player = start_with(std::move(script));
    ASSERT_TRUE(player);
    *player->volume()->write() = 0.5f;
    // 1000 * 0.5 = 500. The volume is set before the first pull, so it applies even to samples
    // that the decode thread has queued by then.
    EXPECT_TRUE(pull_until_filled_with(*host_->device(), 64, 500));
}

TEST_F(AudioPlayerTest, DecodesRealOpusFromTheDevice) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path("opus_48k_stereo.mka"));
    ASSERT_TRUE(clip);
    Script script;
    script.stream_header(codec_id::kOpus).audio_packet(0, true, clip->config);
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
        // Packet timestamps are unsigned, so a negative priming timestamp from the clip is raised
        // to 0; the cast alone would wrap it to a huge value.
        script.audio_packet(static_cast<std::uint64_t>(std::max<std::int64_t>(0, clip->pts_us[i])), false,
                            clip->packets[i]);
    }
    auto player = start_with(std::move(script));
    ASSERT_TRUE(player);
    EXPECT_EQ(player->codec_id(), codec_id::kOpus);
    // Decoded Opus has no single known value to compare with, so any non-zero sample counts. 960
    // samples are 480 stereo frames, or 10 ms at 48 kHz.
    ASSERT_TRUE(pull_until_sound(*host_->device(), 960)) << "no decoded Opus reached the device";
    EXPECT_TRUE(eventually([&] { return player->audio_config()->lock()->has_value(); }));
}

// The decode thread offers every packet to the session's active recording.
TEST_F(AudioPlayerTest, ActiveRecordingReceivesTheAudio) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path("aac_48k_stereo.mka"));
    ASSERT_TRUE(clip);
    std::ifstream key_file(testing::audio_clip_path("h264_key_frame.h264"), std::ios::binary);
    const Bytes key_frame{std::istreambuf_iterator<char>(key_file), {}};
    const auto path = test::unique_temp_path("kest_player_rec.mp4").string();
    auto recorder = Mp4Recorder::create(path, codec_id::kH264, 64, 64, codec_id::kAac, std::nullopt);
    ASSERT_TRUE(recorder) << recorder.error().debug();
    // The key frame is written before the slot gets the recorder, so the video has begun at time 0
    // when the first audio packet arrives and no packet is dropped for being early.
    ASSERT_TRUE(recorder->write_video_packet(key_frame, 0, true, false));
    ASSERT_TRUE(replace_recording(recorder_, std::move(*recorder)));

    Script script;
    script.stream_header(codec_id::kAac);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
        // Packets before time 0 would precede the key frame and not be written, so they are
        // neither sent nor counted. What is left has to match the file exactly.
        if (clip->pts_us[i] < 0) continue;
        script.audio_packet(static_cast<std::uint64_t>(clip->pts_us[i]), false, clip->packets[i]);
        ++sent;
    }
    script.close();
    auto player = start_with(std::move(script));
    ASSERT_TRUE(player);
    // The stream ends after the last packet: once the loop has exited, every
    // packet has been handled.
    ASSERT_TRUE(log_.wait_for_message("Audio decode loop exited"));
    // Joins the threads before the recording is taken out of the slot, so nothing can still be
    // offering packets to it.
    player->stop();
    take_recording(recorder_);

    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    // Stays -1 when the file has no audio stream, a value the number of sent packets can never
    // equal.
    std::int64_t audio_frames = -1;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio_frames = raw->streams[i]->nb_frames;
    }
    avformat_close_input(&raw);
    std::filesystem::remove(path);
    EXPECT_EQ(audio_frames, static_cast<std::int64_t>(sent));
}

TEST_F(AudioPlayerTest, DisabledStreamFailsTheStart) {
    // The refusal comes from the header alone and is returned by start itself, unlike the set-up
    // failures below, which appear later on the decode thread.
    auto player = start_with(Script().stream_header(codec_id::kDisabled));
    ASSERT_FALSE(player);
    EXPECT_EQ(player.error().message(), "Audio stream explicitly disabled by device");
    EXPECT_EQ(volume_.use_count(), 1) << "the failed start released its volume handle";
    EXPECT_EQ(recorder_.use_count(), 1);
}

// A scenario in which the connection succeeds but the output does not. error_line is compared with
// the whole message, not searched for inside it.
struct SetUpFailure {
    const char* name;
    std::optional<testing::FakeAudioSettings> settings;
    CodecId codec;
    std::string error_line;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class AudioPlayerSetUpFailure : public AudioPlayerTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(AudioPlayerSetUpFailure, LeavesASilentPlayerThatStillStops) {
    const auto& c = GetParam();
    auto player = start_with(Script().stream_header(c.codec).audio_packet(0, false, raw_pcm(100, 1)), c.settings);
    ASSERT_TRUE(player) << "set-up failures happen on the decode thread, after start";
    EXPECT_TRUE(log_.wait_for([&](const test::LogLine& line) {
        return line.target == "Kest-Audio" && line.level == "error" && line.message == c.error_line;
    })) << c.error_line;
    player->stop();
    // Read after stop, because a decode thread that is still running could hold a further handle
    // and make the count depend on timing.
    EXPECT_EQ(volume_.use_count(), 2) << "only the player and the test hold the volume now";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AudioPlayerSetUpFailure,
    ::testing::Values(SetUpFailure{"NoOutputDevice", std::nullopt, codec_id::kRaw,
                                   "Audio decode loop ended: No audio output device"},
                      SetUpFailure{"EightBitDevice", device_of(SampleFormat::U8), codec_id::kRaw,
                                   "Audio decode loop ended: " + platform::unsupported_stream_config_error().message()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPlayerTest, BrokenStreamHandlesWhatArrivedThenTheLoopEnds) {
    Script script;
    script.stream_header(codec_id::kRaw);
    for (int i = 0; i < 6; ++i) script.audio_packet(0, false, raw_pcm(2000, 777));
    // The configuration packet marks the end of the stream: finding it in the slot shows that the
    // six packets before it were handled too, although the connection had closed.
    script.audio_packet(0, true, Bytes{0xC0, 0xFF, 0xEE}).close();
    auto player = start_with(std::move(script));
    ASSERT_TRUE(player);
    EXPECT_TRUE(log_.wait_for_message("Audio decode loop exited")) << "the loop ends once the channel is drained";
    // Checked without a wait, so the test relies on the demux thread logging its exit before the
    // decode loop logs its own.
    EXPECT_TRUE(log_.contains("Audio demux thread exited"));
    {
        auto slot = player->audio_config()->lock();
        ASSERT_TRUE(slot->has_value()) << "the last packet before the break was handled";
        EXPECT_EQ(**slot, (Bytes{0xC0, 0xFF, 0xEE}));
    }
    // Waits, since the stream may be released a moment after the exit message.
    EXPECT_TRUE(host_->device()->wait_playing(false, 10s)) << "the loop released its output stream";
    EXPECT_FALSE(log_.contains("Audio decode loop ended: ")) << "a broken stream is a normal end";
}

TEST_F(AudioPlayerTest, StopJoinsBothThreadsAndIsIdempotent) {
    auto player = start_with(Script().stream_header(codec_id::kAac));
    ASSERT_TRUE(player);
    // The script sends only a header, so the player is left waiting for packets. Waiting for the
    // stream to be built makes sure that stop interrupts a decode thread which is past its set-up.
    ASSERT_TRUE(host_->device()->wait_built(10s));
    const auto before = std::chrono::steady_clock::now();
    player->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "stop hung";
    // stop has joined the threads, so their last messages are already there and need no waiting.
    EXPECT_TRUE(log_.contains("Audio demux thread exited"));
    EXPECT_TRUE(log_.contains("Audio decode loop exited"));
    EXPECT_FALSE(host_->device()->playing());
    player->stop();
}

TEST_F(AudioPlayerTest, MoveAssignmentStopsThePlayerItReplaces) {
    auto first = start_with(Script().stream_header(codec_id::kAac));
    ASSERT_TRUE(first);
    ASSERT_TRUE(host_->device()->wait_built(10s));
    auto first_device = server_->connection(0);
    ASSERT_TRUE(first_device);
    // start_with overwrites server_. Keeping the first server alive means that a closed connection
    // seen below was closed by the player, not by its server going away.
    auto first_server = std::move(server_);

    auto second = start_with(Script().stream_header(codec_id::kAac));
    ASSERT_TRUE(second);
    *first = std::move(*second);  // the overwritten player stops; a hang fails by the test's time-out
    EXPECT_TRUE(first_device->wait_peer_closed()) << "the replaced player's socket is closed";
    // first now owns the second session, so this stops that one.
    first->stop();
}

}  // namespace
}  // namespace kest

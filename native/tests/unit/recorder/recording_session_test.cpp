// Recordings made by a whole session: a fake device streams real clips through
// both demuxers and decode loops while the session records; every file is
// read back and decoded as a player would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "recording_fixtures.h"
#include "scrcpy/session/scrcpy_session.h"
#include "support/engine_fakes.h"
#include "support/fake_audio_output.h"
#include "support/fake_device_server.h"
#include "support/log_capture.h"
#include "support/temp_path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DevicePacket;
using test::DeviceStream;
using test::Script;
using testing::EngineFakes;

// Non-zero on purpose for the checks: a file that kept device times would start at 2,000,000 us,
// while the expected times, counted from the first recorded packet, start at 0.
constexpr std::int64_t kDeviceStartUs = 2'000'000;

// Read in three places: the scripts choose between a clean close and a reset, the test chooses
// between stop_recording() and destroying the session, and the checks accept a shortened file for
// DisconnectMidStream only.
enum class Ending {
    StopAfterStreamEnd,   // the device ends its streams, then the host stops
    DisconnectMidStream,  // the device resets its sockets halfway through
    CloseWithoutStop,     // the device ends its streams, the host closes the session
};

// announced_video is what the stream header claims and expected_video what the file must hold; the
// two differ in the cases where H.265 is announced as H.264. When a file name is null, the codec,
// rate and channel fields of that stream are not looked at.
struct SessionCase {
    const char* name;
    const char* video_file;  // nullptr: a session without video
    CodecId announced_video;
    AVCodecID expected_video;
    const char* audio_file;  // nullptr: a session without audio
    CodecId audio_codec;
    AVCodecID expected_audio;
    int expected_rate;
    int expected_channels;
    // Video packets (the configuration counting as the first) the device
    // sends before the recording starts.
    std::size_t video_before_start;
    // Applies to both sockets, so video and audio end the same way.
    Ending ending;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Holds one device, one session and the two gates that order them. A test calls connect(),
// wait_until_ready(), starts the recording and then stream_to_the_end(); opening a gate earlier
// would let packets pass before the recording exists.
class SessionRecording : public ::testing::TestWithParam<SessionCase> {
protected:
    void SetUp() override {
        EngineFakes::get().reset();
        dir_ = test::unique_temp_path("kest-session-rec");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The session goes while its server is still there, and the fakes are reset only after
        // both are gone and the main thread is idle, so no late work lands in a reset fake. After
        // CloseWithoutStop the session is already empty and this does nothing.
        session_.reset();
        server_.reset();
        EngineFakes::get().wait_main_idle(20000);
        EngineFakes::get().reset();
        // With an error code remove_all reports a failure instead of throwing, so a file that
        // can't be deleted doesn't fail the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A failed load is recorded as a test failure and yields an empty stream; a fatal ASSERT is
    // not possible here because the function returns a value.
    static DeviceStream load(const char* file) {
        auto stream = test::load_device_stream(file, kDeviceStartUs);
        EXPECT_TRUE(stream) << stream.error().debug();
        return stream ? std::move(*stream) : DeviceStream{};
    }

    // Headers, then the packets; the gate holds back everything the recording
    // must see until it has started. A disconnecting device resets halfway,
    // once what it sent has had time to arrive.
    Script video_script(const DeviceStream& video, const SessionCase& c) const {
        Script script;
        script.handshake().stream_header(c.announced_video);
        script.size_header(static_cast<std::uint32_t>(video.width), static_cast<std::uint32_t>(video.height));
        for (std::size_t i = 0; i < video.packets.size(); ++i) {
            // The index counts the configuration as packet 0. With 0 the gate stands right after
            // the size header; with 6 the configuration and five media packets pass before it.
            if (i == c.video_before_start) script.wait_gate(gate_);
            // Half of all packets, configuration included: of 61 packets, 0 to 29 are sent and the
            // reset replaces packet 30.
            if (c.ending == Ending::DisconnectMidStream && i == video.packets.size() / 2) {
                return script.pause(300ms).reset();
            }
            const DevicePacket& p = video.packets[i];
            // Clamped before the cast, since a negative time would become a huge unsigned one.
            script.classic_packet(static_cast<std::uint64_t>(std::max<std::int64_t>(p.pts_us, 0)), p.config, p.key,
                                  p.data);
        }
        return script.close();
    }

    // The configuration goes first, so the recording starts with it in hand.
    // The media follow the video (their own gate), so no audio packet can
    // reach the recording before the video frame that sets its time origin.
    Script audio_script(const DeviceStream& audio, const SessionCase& c, bool handshake) const {
        Script script;
        // Only the first socket of a session carries the handshake, so audio sends it just when
        // there is no video socket before it.
        if (handshake) script.handshake();
        script.stream_header(c.audio_codec);
        script.audio_packet(0, true, audio.config().data);
        script.wait_gate(audio_gate_);
        const auto media = audio.media();
        for (std::size_t i = 0; i < media.size(); ++i) {
            // Counted over the media packets alone, the configuration having gone out before the
            // gate.
            if (c.ending == Ending::DisconnectMidStream && i == media.size() / 2) return script.pause(300ms).reset();
            script.audio_packet(static_cast<std::uint64_t>(media[i].pts_us), false, media[i].data);
        }
        return script.close();
    }

    // Scripts are handed to the server in the order in which the session opens its sockets, video
    // before audio. A failed ASSERT leaves only this function, so the caller must check session_
    // before using it.
    void connect(const SessionCase& c, const std::optional<DeviceStream>& video,
                 const std::optional<DeviceStream>& audio) {
        std::vector<Script> scripts;
        if (video) scripts.push_back(video_script(*video, c));
        if (audio) scripts.push_back(audio_script(*audio, c, !video));
        server_ = test::FakeDeviceServer::start(std::move(scripts));
        ASSERT_TRUE(server_);
        SessionOptions options;
        options.session_id = "rec";
        options.engine_handle = EngineFakes::kEngineHandle;
        options.host = "127.0.0.1";
        options.port = server_->port();
        options.video = video.has_value();
        options.audio = audio.has_value();
        options.connect_budget = 5s;
        options.audio_output = audio_host_;
        auto session = ScrcpySession::connect(std::move(options));
        ASSERT_TRUE(session) << session.error().debug();
        session_.emplace(std::move(*session));
    }

    // Until the packets sent before the gate have been handled.
    void wait_until_ready(const SessionCase& c) {
        if (session_->video()) {
            const auto& video = *session_->video();
            // The size is all that can be waited for when the gate stands before the first packet,
            // because the device has sent nothing but headers by then.
            ASSERT_TRUE(EngineFakes::wait_until([&] { return video.dims()->lock()->width != 0; }));
            // More than one packet before the gate means media beyond the configuration, and so a
            // frame to wait for. The recording then starts on a stream whose decoding is already
            // under way.
            if (c.video_before_start > 1) {
                ASSERT_TRUE(EngineFakes::wait_until([&] { return video.first_frame()->load(); }));
            }
        }
        if (session_->audio()) {
            const auto& audio = *session_->audio();
            ASSERT_TRUE(EngineFakes::wait_until([&] { return audio.audio_config()->lock()->has_value(); }));
        }
    }

    // Video first, then audio.
    void stream_to_the_end() {
        // Harmless in an audio-only session, where no script waits on this gate.
        gate_->store(true);
        if (session_->video()) {
            // Waiting for the loop to end, not just for the socket to close, means that the later
            // stop can't cut off packets still queued for handling. A timeout is recorded as a
            // failure, but the audio gate is still opened afterwards.
            EXPECT_TRUE(logs_.wait_for([](const test::LogLine& line) {
                return line.message.starts_with("Video loop exited.");
            }, 30s));
        }
        audio_gate_->store(true);
        if (session_->audio()) {
            EXPECT_TRUE(logs_.wait_for_message("Audio decode loop exited", 30s));
        }
    }

    fs::path dir_;
    test::LogCapture logs_;
    // Shared with the scripts, which keep their own reference to the flag they wait on.
    std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> audio_gate_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<testing::FakeAudioHost> audio_host_ = std::make_shared<testing::FakeAudioHost>();
    std::unique_ptr<test::FakeDeviceServer> server_;
    // Declared last and so destroyed first, before the server and the audio host it uses.
    std::optional<ScrcpySession> session_;
};

// The device times a file must hold, counted from its first packet: every
// packet from `first` on (a disconnect may cut the tail).
std::vector<std::int64_t> relative_times(std::span<const DevicePacket> packets, std::int64_t origin) {
    std::vector<std::int64_t> out;
    for (const auto& p : packets) {
        // Packets before the origin are dropped, not given negative times. With origin 2,033,333,
        // packets at 2,000,000, 2,033,333 and 2,066,666 give 0 and 33,333.
        if (p.pts_us >= origin) out.push_back(p.pts_us - origin);
    }
    return out;
}

// Compares exactly when the file must be whole; otherwise only the tail may be missing. Against
// sent times 0, 33333, 66666, a recorded 0, 33333 passes as a prefix, but 0, 66666 fails because a
// packet in the middle is gone.
void expect_prefix_of(const std::vector<std::int64_t>& recorded, const std::vector<std::int64_t>& sent,
                      bool whole, const char* what) {
    // Needed on its own, since an empty list is a prefix of everything.
    ASSERT_FALSE(recorded.empty()) << what;
    if (whole) {
        EXPECT_EQ(recorded, sent) << what;
        return;
    }
    // Must stop the check here: std::equal reads as many elements of `sent` as `recorded` has.
    ASSERT_LE(recorded.size(), sent.size()) << what;
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), sent.begin())) << what;
}

TEST_P(SessionRecording, FileDecodesAndHoldsEveryPacketFromItsFirstKeyFrame) {
    const SessionCase& c = GetParam();
    const std::optional<DeviceStream> video = c.video_file ? std::optional(load(c.video_file)) : std::nullopt;
    const std::optional<DeviceStream> audio = c.audio_file ? std::optional(load(c.audio_file)) : std::nullopt;
    connect(c, video, audio);
    // connect() may have returned early through a failed ASSERT, which does not end the test body.
    ASSERT_TRUE(session_.has_value());
    wait_until_ready(c);

    const fs::path path = dir_ / "session.mp4";
    auto started = session_->start_recording(path.string());
    ASSERT_TRUE(started) << started.error().debug();
    stream_to_the_end();
    if (c.ending == Ending::CloseWithoutStop) {
        // Destroying the session has to finish the file by itself; the read below would not find a
        // complete recording otherwise.
        session_.reset();
    } else {
        EXPECT_TRUE(session_->stop_recording());
    }

    // With the edit list applied, a packet that a player would hide counts as missing.
    auto recording = test::read_recording(path, test::EditList::Apply);
    ASSERT_TRUE(recording) << recording.error().debug();
    ASSERT_EQ(recording->streams.size(), (video ? 1u : 0u) + (audio ? 1u : 0u));
    const bool whole = c.ending != Ending::DisconnectMidStream;

    // With video, the file opens at the first key frame sent after the start.
    std::int64_t origin = audio ? audio->media().front().pts_us : 0;
    if (video) {
        const auto media = video->media();
        // Turns a count that includes the configuration into an index into the media packets: 6
        // sent before the gate means media 0 to 4 are gone and the search starts at media 5, while
        // 0 stays 0.
        const std::size_t sent_before = c.video_before_start > 0 ? c.video_before_start - 1 : 0;
        const auto first_key = std::find_if(media.begin() + static_cast<std::ptrdiff_t>(sent_before), media.end(),
                                            [](const DevicePacket& p) { return p.key; });
        ASSERT_NE(first_key, media.end());
        // Replaces the audio origin set above, so audio older than this key frame is not expected
        // in the file either.
        origin = first_key->pts_us;
        const auto& stream = recording->streams[0];
        EXPECT_EQ(stream.type, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(stream.codec, c.expected_video);
        EXPECT_EQ(stream.width, video->width);
        EXPECT_EQ(stream.height, video->height);
        expect_prefix_of(stream.pts_us(), relative_times(media, origin), whole, "video");
    }
    if (audio) {
        // Audio comes after video in the file, so it is the last stream whether or not there is
        // video.
        const auto& stream = recording->streams.back();
        EXPECT_EQ(stream.type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(stream.codec, c.expected_audio);
        const auto sent = relative_times(audio->media(), origin);
        // Audio is checked by packet count and not by time: the exact number for a whole file, at
        // least one and at most the number sent after a disconnect.
        if (whole) {
            EXPECT_EQ(stream.pts.size(), sent.size()) << "audio packets";
        } else {
            EXPECT_GE(stream.pts.size(), 1u);
            EXPECT_LE(stream.pts.size(), sent.size());
        }
    }

    auto decoded = test::decode_recording(path);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    // Both reads apply the edit list and list the streams in file order, so index i means the same
    // stream in each and the counts can be compared.
    for (std::size_t i = 0; i < decoded->size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>((*decoded)[i].frames), recording->streams[i].pts.size())
            << "stream " << i << ": one frame per packet";
    }
    if (audio) {
        EXPECT_EQ(decoded->back().sample_rate, c.expected_rate);
        EXPECT_EQ(decoded->back().channels, c.expected_channels);
    }
}

// The last three values before the ending are sample rate, channels and video packets sent before
// the start. The two cases announcing H.265 as H.264 differ there, with 0 and 6, and both must
// give an HEVC file. Case names become part of the test name, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, SessionRecording,
    ::testing::Values(
        SessionCase{"h264_aac", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, "audio.aac.mka", codec_id::kAac,
                    AV_CODEC_ID_AAC, 48000, 2, 0, Ending::StopAfterStreamEnd},
        SessionCase{"h265_opus", "video.h265", codec_id::kH265, AV_CODEC_ID_HEVC, "audio.opus.mka",
                    codec_id::kOpus, AV_CODEC_ID_OPUS, 48000, 2, 0, Ending::StopAfterStreamEnd},
        SessionCase{"av1_opus", "video.av1.ivf", codec_id::kAv1, AV_CODEC_ID_AV1, "audio.opus.mka", codec_id::kOpus,
                    AV_CODEC_ID_OPUS, 48000, 2, 0, Ending::StopAfterStreamEnd},
        SessionCase{"h265_announced_as_h264_started_before_the_probe", "video.h265", codec_id::kH264,
                    AV_CODEC_ID_HEVC, "audio.aac.mka", codec_id::kAac, AV_CODEC_ID_AAC, 48000, 2, 0,
                    Ending::StopAfterStreamEnd},
        SessionCase{"h265_announced_as_h264_started_after_the_probe", "video.h265", codec_id::kH264,
                    AV_CODEC_ID_HEVC, nullptr, 0, AV_CODEC_ID_NONE, 0, 0, 6, Ending::StopAfterStreamEnd},
        SessionCase{"aac_44k_mono", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, "audio.aac44-mono.mka",
                    codec_id::kAac, AV_CODEC_ID_AAC, 44100, 1, 0, Ending::StopAfterStreamEnd},
        SessionCase{"audio_only_aac", nullptr, 0, AV_CODEC_ID_NONE, "audio.aac.mka", codec_id::kAac,
                    AV_CODEC_ID_AAC, 48000, 2, 0, Ending::StopAfterStreamEnd},
        SessionCase{"audio_only_opus", nullptr, 0, AV_CODEC_ID_NONE, "audio.opus.mka", codec_id::kOpus,
                    AV_CODEC_ID_OPUS, 48000, 2, 0, Ending::CloseWithoutStop},
        SessionCase{"device_disconnects_mid_recording", "video.h264", codec_id::kH264, AV_CODEC_ID_H264,
                    "audio.aac.mka", codec_id::kAac, AV_CODEC_ID_AAC, 48000, 2, 0, Ending::DisconnectMidStream},
        SessionCase{"closed_without_stop", "video.h264", codec_id::kH264, AV_CODEC_ID_H264, "audio.opus.mka",
                    codec_id::kOpus, AV_CODEC_ID_OPUS, 48000, 2, 0, Ending::CloseWithoutStop}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest

/*
 * Runs the video and audio demuxers against a scripted fake device over a real TCP connection and
 * checks the packets, log lines and socket close that result. A start call first negotiates the
 * codec and, for video, an optional size; a demux thread then reads 12-byte packet headers with
 * their payloads and hands packets over through a bounded channel. Video scripts with an accepted
 * size header go on in the classic packet layout, those without one in the session layout. The
 * owner stops a thread by clearing the shared running flag. Tests join the thread before they
 * compare its last log lines.
 */
#include "scrcpy/demuxer/demuxer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_device_server.h"
#include "support/log_capture.h"
#include "logging/log.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::kBit61;
using test::kBit62;
using test::kBit63;
using test::Script;

const std::string kDemux(log_target::kDemux);
const std::string kVideoExit = "Video demux thread exited";
const std::string kAudioExit = "Audio demux thread exited";
const std::string kVideoMetaMissing = "Stream meta not sent by device; using default H.264 packet parser";
const std::string kAudioMetaMissing = "Stream meta not sent by device; using default Raw PCM audio parser";
const std::string kNoSizeHeaderH264 = "No initial size header; video dimensions will be received dynamically (H.264)";
const std::string kH264Detected = "Detected negotiated video codec: 0x68323634 (H.264)";

// Fields are target, message and level. Tests compare whole lines, often the whole list, so an
// extra line or a wrong level fails as well as a wrong text.
test::LogLine info_line(std::string message) { return {kDemux, std::move(message), "info"}; }
test::LogLine error_line(std::string message) { return {kDemux, std::move(message), "error"}; }

// Byte i is seed + i * 31 modulo 256, so payload_of(5) gives 1, 32, 63, 94, 125. Neighbouring
// bytes differ and the pattern repeats only after 256 bytes, so a payload that is shifted or cut
// short does not compare equal. Another seed gives a payload that can be told from the default
// one.
Bytes payload_of(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

Bytes bytes_of(const MediaPacket& packet) { return Bytes(packet.payload.bytes().begin(), packet.payload.bytes().end()); }

// Everything the channel delivers until the demux thread lets go of it.
// Bounded so that a thread that never ends fails the test instead of hanging.
std::vector<MediaPacket> drain(Receiver<MediaPacket>& packets) {
    std::vector<MediaPacket> out;
    for (;;) {
        // The 20 s limit applies to each wait, not to the whole drain. A packet restarts the wait;
        // an error ends the loop.
        auto got = packets.recv_timeout(20s);
        if (auto* packet = std::get_if<MediaPacket>(&got)) {
            out.push_back(std::move(*packet));
            continue;
        }
        // A time-out is reported here too, and the packets gathered so far are still returned.
        // EXPECT is needed because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(std::get<RecvError>(got), RecvError::Disconnected) << "demux thread did not end";
        return out;
    }
}

// A fake device whose first connection plays the script, the log capture and
// the owner's shared state.
class DemuxerTest : public ::testing::Test {
protected:
    // Replaces server_, so a test calls this once, through start_video or start_audio. The server
    // must outlive the call because device_saw_close later asks it about connection 0, the one
    // opened here.
    platform::TcpStream serve(Script script) {
        server_ = test::FakeDeviceServer::start({std::move(script)});
        return server_->connect();
    }

    Result<VideoDemuxer> start_video(Script script) { return video_demuxer_start(serve(std::move(script)), running_, dims_); }
    Result<AudioDemuxer> start_audio(Script script) { return audio_demuxer_start(serve(std::move(script)), running_); }

    // The demuxer's socket: the device sees it closed.
    bool device_saw_close() { return server_->connection(0)->wait_peer_closed(10s); }

    // Filters by the demux log target, so lines that other targets write meanwhile do not upset
    // the exact comparisons.
    std::vector<test::LogLine> demux_lines() const { return logs_.lines(kDemux); }

    // An ASSERT that fails leaves the test body before it has cleared the flag; doing it here
    // still tells a demux thread that watches it to stop.
    void TearDown() override { running_->store(false); }

    test::LogCapture logs_;
    RunningFlag running_ = make_running_flag();
    // Shared with the video demuxer. It starts at 0x0, which lets tests tell whether a session
    // packet has written to it.
    std::shared_ptr<VideoDims> dims_ = make_video_dims();
    std::unique_ptr<test::FakeDeviceServer> server_;
};

// ---- start operations --------------------------------------------------------

struct StartFailureCase {
    const char* name;
    bool video;
    Script script;
    // Full debug() text of the start error; lines below is the complete demux log, so a case with
    // an empty list also proves that nothing was logged.
    std::string error;
    std::vector<test::LogLine> lines;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because DemuxerTest already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class DemuxerStartFailure : public DemuxerTest, public ::testing::WithParamInterface<StartFailureCase> {};

// A failed start leaves no thread behind to log an exit line, and it must close the socket itself,
// since the caller gets no object that could do so.
TEST_P(DemuxerStartFailure, FailsWithTextAndClosesSocket) {
    const auto& c = GetParam();
    std::string text;
    if (c.video) {
        auto started = start_video(c.script);
        ASSERT_FALSE(started);
        text = started.error().debug();
    } else {
        auto started = start_audio(c.script);
        ASSERT_FALSE(started);
        text = started.error().debug();
    }
    EXPECT_EQ(text, c.error);
    EXPECT_EQ(demux_lines(), c.lines);
    EXPECT_TRUE(device_saw_close());
}

// Codec value 0 means disabled and 1 a configuration error; both end the start without a log line.
// Two bytes of the four-byte codec field followed by a close fail before anything is decided. In
// the missing-meta cases four complete bytes name no codec of that stream, so the fallback is
// logged first; the start then wants the rest of a 12-byte packet header and meets the close
// instead. For video that is after 6 of the 12 bytes, for audio after 4.
INSTANTIATE_TEST_SUITE_P(
    Headers, DemuxerStartFailure,
    ::testing::Values(
        StartFailureCase{"VideoDisabled", true, Script().stream_header(0),
                         "Video stream explicitly disabled by device", {}},
        StartFailureCase{"VideoConfigError", true, Script().stream_header(1),
                         "Video stream configuration error on device", {}},
        StartFailureCase{"AudioDisabled", false, Script().stream_header(0),
                         "Audio stream explicitly disabled by device", {}},
        StartFailureCase{"VideoClosedInsideHeader", true, Script().bytes({0x68, 0x32}).close(),
                         "failed to fill whole buffer", {}},
        StartFailureCase{"VideoMissingMetaThenClosed", true, Script().bytes({0, 0, 0, 0x20, 1, 2}).close(),
                         "failed to fill whole buffer", {info_line(kVideoMetaMissing)}},
        StartFailureCase{"AudioMissingMetaThenClosed", false, Script().stream_header(codec_id::kH264).close(),
                         "failed to fill whole buffer", {info_line(kAudioMetaMissing)}}));

struct TimeoutCase {
    const char* name;
    bool video;
    // Least time the start has to wait before it gives up. The test allows 100 ms less, so video
    // must wait at least 1400 ms and audio at least 3900 ms.
    std::chrono::milliseconds budget;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class StreamHeaderTimeout : public DemuxerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(StreamHeaderTimeout, SilentDeviceFailsTheStartWithTheSocketError) {
    const auto& c = GetParam();
    const auto started_at = std::chrono::steady_clock::now();
    // The two start calls return different types that live only inside their branch, so the error
    // is copied out for the common checks below.
    std::optional<Error> failure;
    if (c.video) {
        auto started = start_video(Script());
        ASSERT_FALSE(started);
        failure = started.error();
    } else {
        auto started = start_audio(Script());
        ASSERT_FALSE(started);
        failure = started.error();
    }
    // The time-out is the behaviour: not before it expired (timer slack aside).
    EXPECT_GE(std::chrono::steady_clock::now() - started_at, c.budget - 100ms);
    // This is the text for a connection that was closed early. A silent device must produce
    // another one, so that a time-out can be told from a close.
    EXPECT_NE(failure->message(), "failed to fill whole buffer");
    EXPECT_FALSE(failure->message().empty());
    EXPECT_TRUE(demux_lines().empty());
    EXPECT_TRUE(device_saw_close());
}

INSTANTIATE_TEST_SUITE_P(Budgets, StreamHeaderTimeout,
                         ::testing::Values(TimeoutCase{"Video", true, 1500ms}, TimeoutCase{"Audio", false, 4000ms}));

struct NegotiationCase {
    const char* name;
    Script script;
    CodecId codec;
    Dimensions initial;
    // Lines from the negotiation alone; the test appends the exit line of the thread itself.
    std::vector<test::LogLine> lines;
};

void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class VideoNegotiation : public DemuxerTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(VideoNegotiation, CodecSizeAndLogLines) {
    const auto& c = GetParam();
    auto started = start_video(c.script);
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(started->codec_id, c.codec);
    EXPECT_EQ((Dimensions{started->initial_width, started->initial_height}), c.initial);
    // These scripts leave the connection open, so without this the join would wait on a thread
    // that keeps retrying its read. A stop through the flag adds the exit line and no line about
    // the connection ending.
    running_->store(false);
    started->thread.join();
    auto expected = c.lines;
    expected.push_back(info_line(kVideoExit));
    EXPECT_EQ(demux_lines(), expected);
    EXPECT_EQ(*dims_->lock(), Dimensions{});  // the caller publishes the initial size
}

// The size probe has to accept 10 and 10000 as bounds, and it has to wait for a header that comes
// in parts: 720x1280 is cut after 5 of its 8 bytes, inside the height, and the rest follows 60 ms
// later. A size header that comes 400 ms late is no longer waited for, so the start succeeds with
// 0x0. An audio codec id on the video socket counts as no stream header at all, and H.264 is
// assumed.
INSTANTIATE_TEST_SUITE_P(
    Headers, VideoNegotiation,
    ::testing::Values(
        NegotiationCase{"H264WithSize", Script().stream_header(codec_id::kH264).size_header(1080, 2400),
                        codec_id::kH264,
                        {1080, 2400},
                        {info_line(kH264Detected),
                         info_line("Session dimensions parsed (Scrcpy 3.x header): 1080x2400 (H.264)")}},
        NegotiationCase{"SmallestAndLargest", Script().stream_header(codec_id::kH265).size_header(10, 10000),
                        codec_id::kH265,
                        {10, 10000},
                        {info_line("Detected negotiated video codec: 0x68323635 (H.265/HEVC)"),
                         info_line("Session dimensions parsed (Scrcpy 3.x header): 10x10000 (H.265/HEVC)")}},
        NegotiationCase{"SizeHeaderInTwoPieces",
                        Script().stream_header(codec_id::kH264).pieces(
                            [] {
                                Bytes b;
                                test::append_u32(b, 720);
                                test::append_u32(b, 1280);
                                return b;
                            }(),
                            {5}, 60ms),
                        codec_id::kH264,
                        {720, 1280},
                        {info_line(kH264Detected), info_line("Session dimensions parsed (Scrcpy 3.x header): 720x1280 (H.264)")}},
        NegotiationCase{"Av1LateSizeHeader",
                        Script().stream_header(codec_id::kAv1).pause(400ms).size_header(1080, 2400),
                        codec_id::kAv1,
                        {0, 0},
                        {info_line("Detected negotiated video codec: 0x00617631 (AV1)"),
                         info_line("No initial size header; video dimensions will be received dynamically (AV1)")}},
        NegotiationCase{"Vp9NoSizeHeader", Script().stream_header(codec_id::kVp9), codec_id::kVp9,
                        {0, 0},
                        {info_line("Detected negotiated video codec: 0x00767039 (VP9)"),
                         info_line("No initial size header; video dimensions will be received dynamically (VP9)")}},
        NegotiationCase{"OpusOnVideoSocketMeansNoHeader",
                        // The 12 bytes are a held configuration packet of 2 bytes.
                        Script().stream_header(codec_id::kOpus).bytes({0, 0, 0, 0, 0, 0, 0, 2}).bytes({1, 2}),
                        codec_id::kH264,
                        {0, 0},
                        {info_line(kVideoMetaMissing)}}));

struct AudioNegotiationCase {
    const char* name;
    CodecId header;
    // Codec the demuxer must report. It differs from header in the row where a video id arrives on
    // the audio socket: the id is then taken as packet data and raw PCM is assumed.
    CodecId codec;
    std::string line;
};

void PrintTo(const AudioNegotiationCase& c, std::ostream* os) { *os << c.name; }

class AudioNegotiation : public DemuxerTest, public ::testing::WithParamInterface<AudioNegotiationCase> {};

TEST_P(AudioNegotiation, CodecAndLogLine) {
    const auto& c = GetParam();
    // Recognised codecs see 9 bytes of a first header and wait; without a
    // stream header the 12 bytes announce one byte of payload, which follows.
    auto started = start_audio(Script().stream_header(c.header).bytes({0, 0, 0, 0, 0, 0, 0, 1}).bytes({0x55}));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(started->codec_id, c.codec);
    running_->store(false);
    started->thread.join();
    // The complete log: one negotiation line and the exit line. The one-byte packet that the
    // fallback case delivers is left in the channel and adds no line.
    EXPECT_EQ(demux_lines(), (std::vector{info_line(c.line), info_line(kAudioExit)}));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AudioNegotiation,
    ::testing::Values(
        AudioNegotiationCase{"Opus", codec_id::kOpus, codec_id::kOpus, "Negotiated audio codec: 0x6F707573 (Opus)"},
        AudioNegotiationCase{"Aac", codec_id::kAac, codec_id::kAac, "Negotiated audio codec: 0x00616163 (AAC)"},
        AudioNegotiationCase{"Flac", codec_id::kFlac, codec_id::kFlac, "Negotiated audio codec: 0x666C6163 (FLAC)"},
        AudioNegotiationCase{"Raw", codec_id::kRaw, codec_id::kRaw, "Negotiated audio codec: 0x00726177 (PCM/RAW)"},
        AudioNegotiationCase{"VideoIdMeansNoHeader", codec_id::kH264, codec_id::kRaw, kAudioMetaMissing}));

// ---- the first packet header -------------------------------------------------

struct RefusedSizeCase {
    const char* name;
    CodecId codec;
    std::uint32_t width;
    std::uint32_t height;
    // Pause between the stream header and the eight bytes. With 400 ms even a plausible size such
    // as 1080x2400 comes too late to count as a size header.
    std::chrono::milliseconds delay;
};

void PrintTo(const RefusedSizeCase& c, std::ostream* os) { *os << c.name; }

class RefusedSizeHeader : public DemuxerTest, public ::testing::WithParamInterface<RefusedSizeCase> {};

TEST_P(RefusedSizeHeader, BytesStartTheFirstPacketHeader) {
    const auto& c = GetParam();
    // The 8 bytes a size header would have are the first 8 bytes of a
    // session-layout packet header: time and flags.
    const std::uint64_t first = (std::uint64_t{c.width} << 32) | c.height;
    const Bytes payload = payload_of(5);
    auto started = start_video(Script().stream_header(c.codec).pause(c.delay).packet(first, payload).close());
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(started->initial_width, 0u);
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(bytes_of(packets[0]), payload);
    // The session layout uses the top three bits as flags, so the mask keeps the low 61 bits as
    // the time. The values used here have none of those bits set and come through whole.
    EXPECT_EQ(packets[0].pts, first & (kBit61 - 1));
}

INSTANTIATE_TEST_SUITE_P(Probe, RefusedSizeHeader,
                         ::testing::Values(RefusedSizeCase{"WidthNine", codec_id::kH264, 9, 100, 0ms},
                                           RefusedSizeCase{"Height10001", codec_id::kH264, 100, 10001, 0ms},
                                           RefusedSizeCase{"Late", codec_id::kAv1, 1080, 2400, 400ms}));

TEST_F(DemuxerTest, AudioWithoutStreamHeaderUsesTheTwelveBytesAsFirstHeader) {
    const Bytes payload = payload_of(4);
    // 68 32 36 34 is not an audio codec: it is the top of the first header.
    const std::uint64_t first = (std::uint64_t{codec_id::kH264} << 32) | 0x1234;
    auto started = start_audio(Script().packet(first, payload).close());
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(started->codec_id, codec_id::kRaw);
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(bytes_of(packets[0]), payload);
    EXPECT_EQ(packets[0].pts, first & (kBit61 - 1));
    EXPECT_TRUE(packets[0].is_config);  // bit 62 of 0x68...
}

// ---- packet layouts and merging ---------------------------------------------

struct MergeCase {
    const char* name;
    CodecId codec;
    // True where configuration is held back and put in front of the next media packet, false where
    // it is delivered as a packet of its own.
    bool merged;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class ConfigMerging : public DemuxerTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(ConfigMerging, ConfigurationTravelsWithTheNextMediaPacketOnlyForH26x) {
    const auto& c = GetParam();
    // The four payloads differ in content or length, so the checks can tell which bytes ended up
    // in which packet and in what order.
    const Bytes a{0xA0, 0xA1}, b{0xB0}, m = payload_of(9), n = payload_of(3, 50);
    auto started = start_video(Script()
                                   .stream_header(c.codec)
                                   .size_header(1920, 1080)
                                   .classic_packet(0, true, false, a)
                                   .classic_packet(0, true, false, b)
                                   .classic_packet(777, false, true, m)
                                   .classic_packet(778, false, false, n)
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    // With merging, A0 A1 and B0 are both held, then put before the 9 media bytes to make one
    // packet of 12 bytes. Time 777 and the key flag come from the media packet, and the result
    // does not count as configuration. The next packet must equal n exactly: held configuration is
    // used once and then forgotten.
    if (c.merged) {
        ASSERT_EQ(packets.size(), 2u);
        Bytes abm = a;
        abm.insert(abm.end(), b.begin(), b.end());
        abm.insert(abm.end(), m.begin(), m.end());
        EXPECT_EQ(bytes_of(packets[0]), abm);
        EXPECT_EQ(packets[0].pts, 777u);
        EXPECT_TRUE(packets[0].is_key_frame);
        EXPECT_FALSE(packets[0].is_config);
        EXPECT_EQ(bytes_of(packets[1]), n);
    } else {
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(bytes_of(packets[0]), a);
        EXPECT_TRUE(packets[0].is_config);
        EXPECT_EQ(bytes_of(packets[1]), b);
        EXPECT_TRUE(packets[1].is_config);
        EXPECT_EQ(bytes_of(packets[2]), m);
        EXPECT_FALSE(packets[2].is_config);
        EXPECT_TRUE(packets[2].is_key_frame);
    }
    EXPECT_EQ(packets.back().pts, 778u);
    EXPECT_FALSE(packets.back().is_key_frame);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ConfigMerging,
                         ::testing::Values(MergeCase{"H264", codec_id::kH264, true},
                                           MergeCase{"H265", codec_id::kH265, true},
                                           MergeCase{"Av1", codec_id::kAv1, false},
                                           MergeCase{"Vp9", codec_id::kVp9, false}));

TEST_F(DemuxerTest, SessionPacketUpdatesDimensionsAndDropsHeldConfiguration) {
    // H.264 is needed here because it holds configuration back. The session packet comes between
    // the configuration and the media packet, so C0 C1 belongs to the old session and must not
    // turn up in front of media.
    const Bytes config{0xC0, 0xC1}, media = payload_of(6);
    // The 400 ms pause outlasts the wait for a size header, which puts the stream in the session
    // layout. Without it the first packet's header bytes would be looked at as a possible size.
    auto started = start_video(Script()
                                   .stream_header(codec_id::kH264)
                                   .pause(400ms)
                                   .session_layout_packet(1, true, false, config)
                                   .session_packet(1080, 2400)
                                   .session_layout_packet(2, false, true, media)
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(bytes_of(packets[0]), media);
    EXPECT_TRUE(packets[0].is_key_frame);
    EXPECT_EQ(packets[0].pts, 2u);
    // Can be read before the join: the media packet follows the session packet on the wire, so
    // once it has been delivered the new size is already stored.
    EXPECT_EQ(*dims_->lock(), (Dimensions{1080, 2400}));
    started->thread.join();
    EXPECT_EQ(demux_lines(),
              (std::vector{info_line(kH264Detected), info_line(kNoSizeHeaderH264),
                           info_line("Video rotation/resize session change: 1080x2400"),
                           info_line("Video stream connection ended: failed to fill whole buffer"), info_line(kVideoExit)}));
}

TEST_F(DemuxerTest, ImplausibleSessionPacketSwitchesToClassicLayoutForGood) {
    const Bytes config = payload_of(4, 9), media = payload_of(7), config2 = payload_of(3, 77);
    // In the session layout the 12 bytes read as a session packet with width 0 and height 4. As
    // width 0 is refused, the same bytes are read again in the classic layout, where bit 63 marks
    // configuration and the last four bytes are the payload size, here 4.
    Bytes switch_header;
    test::append_u32(switch_header, 0x80000000U);
    test::append_u32(switch_header, 0);  // width 0: not a session packet
    test::append_u32(switch_header, static_cast<std::uint32_t>(config.size()));
    switch_header.insert(switch_header.end(), config.begin(), config.end());
    // AV1 delivers configuration as separate packets, so each one can be checked by itself. The
    // last packet proves that the switch lasts: its bit 63 must still mean configuration, with
    // 1080 as the time, although a valid classic packet has come in between.
    auto started = start_video(Script()
                                   .stream_header(codec_id::kAv1)
                                   .pause(400ms)
                                   .bytes(switch_header)
                                   .classic_packet(5, false, true, media)
                                   // Would be a session packet 1080 x 3 in the session layout.
                                   .packet(kBit63 | 1080, config2)
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(bytes_of(packets[0]), config);
    EXPECT_TRUE(packets[0].is_config);
    EXPECT_EQ(bytes_of(packets[1]), media);
    EXPECT_TRUE(packets[1].is_key_frame);
    EXPECT_EQ(packets[1].pts, 5u);
    EXPECT_EQ(bytes_of(packets[2]), config2);
    EXPECT_TRUE(packets[2].is_config);
    EXPECT_EQ(packets[2].pts, 1080u);
    // Still 0x0: neither of the two headers with bit 63 set was taken as a size change.
    EXPECT_EQ(*dims_->lock(), Dimensions{});
}

TEST_F(DemuxerTest, ReceiveTimesGrowAndPresentationTimesPassUnchanged) {
    // (1 << 62) - 1 is the largest time the classic layout can carry, as bits 62 and 63 are flags
    // there. It would lose bit 61 under the mask of the session layout. The receive times come
    // from the demuxer and are merely required not to go backwards.
    auto started = start_video(Script()
                                   .stream_header(codec_id::kAv1)
                                   .size_header(100, 100)
                                   .classic_packet(1000, false, false, payload_of(3))
                                   .pause(50ms)
                                   .classic_packet((1ULL << 62) - 1, false, false, payload_of(3))
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].pts, 1000u);
    EXPECT_EQ(packets[1].pts, (1ULL << 62) - 1);
    EXPECT_GE(packets[1].receive_time_us, packets[0].receive_time_us);
}

TEST_F(DemuxerTest, AudioConfigurationAndTimeBits) {
    // On the audio socket bit 62 marks configuration. Bit 61 is stripped from the time as well, so
    // the second packet has time 20, but it is not reported as a key frame.
    auto started = start_audio(Script()
                                   .stream_header(codec_id::kOpus)
                                   .packet(kBit62 | 10, payload_of(2))
                                   .packet(kBit61 | 20, payload_of(2))
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[0].is_config);
    EXPECT_EQ(packets[0].pts, 10u);
    EXPECT_FALSE(packets[1].is_config);
    EXPECT_FALSE(packets[1].is_key_frame);
    EXPECT_EQ(packets[1].pts, 20u);
    started->thread.join();
    // Audio logs no line when the device closes the connection, whereas video writes one before
    // its exit line.
    EXPECT_EQ(demux_lines(), (std::vector{info_line("Negotiated audio codec: 0x6F707573 (Opus)"), info_line(kAudioExit)}));
}

// ---- payload limits -----------------------------------------------------------

struct LimitCase {
    const char* name;
    bool video;
    std::uint32_t size;
    // When set, this is the exact error line expected just before the exit line.
    std::optional<std::string> error;  // nullopt: accepted
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PayloadLimits : public DemuxerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PayloadLimits, LargestAcceptedNextRefused) {
    const auto& c = GetParam();
    Script script;
    if (c.video) {
        script.stream_header(codec_id::kAv1).size_header(100, 100);
    } else {
        script.stream_header(codec_id::kOpus);
    }
    // A refused case sends this header and nothing more, and leaves the connection open. The
    // thread therefore has to reject the size before it reads any payload, and has to end by
    // itself while the running flag is still set.
    script.bytes(test::packet_header(42, c.size));
    if (!c.error) script.bytes(payload_of(c.size)).close();

    std::vector<MediaPacket> packets;
    if (c.video) {
        auto started = start_video(script);
        ASSERT_TRUE(started) << started.error().debug();
        packets = drain(started->packets);
        // The channel can be let go before the exit line is written, so the end of drain is not
        // enough; the join makes sure that the line is in the log.
        started->thread.join();
    } else {
        auto started = start_audio(script);
        ASSERT_TRUE(started) << started.error().debug();
        packets = drain(started->packets);
        started->thread.join();
    }
    if (!c.error) {
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].payload.size(), c.size);
        EXPECT_EQ(bytes_of(packets[0]), payload_of(c.size));
        return;
    }
    EXPECT_TRUE(packets.empty());
    const auto lines = demux_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], error_line(*c.error));
    EXPECT_EQ(lines.back(), info_line(c.video ? kVideoExit : kAudioExit));
    EXPECT_TRUE(device_saw_close());
}

// Both limits are inclusive: 8388608 bytes pass for video and 1048576 for audio, one more is
// refused, and so is 0. The raw header is the time 42 as eight bytes ending in 2A, then the size
// in big-endian order, so 8388609 shows as 00, 80, 00, 01. The audio line has no raw header.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PayloadLimits,
    ::testing::Values(
        LimitCase{"Video8MiB", true, 8388608, std::nullopt},
        LimitCase{"Video8MiBPlusOne", true, 8388609,
                  "Invalid video packet size: 8388609 (raw header: [00, 00, 00, 00, 00, 00, 00, 2A, 00, 80, 00, 01])"},
        LimitCase{"VideoZero", true, 0,
                  "Invalid video packet size: 0 (raw header: [00, 00, 00, 00, 00, 00, 00, 2A, 00, 00, 00, 00])"},
        LimitCase{"Audio1MiB", false, 1048576, std::nullopt},
        LimitCase{"Audio1MiBPlusOne", false, 1048577, "Invalid audio packet size: 1048577"},
        LimitCase{"AudioZero", false, 0, "Invalid audio packet size: 0"}));

TEST_F(DemuxerTest, InvalidSizeLineShowsTheHeaderAsReceived) {
    // The last four bytes, 00 90 00 00, are 0x900000 = 9437184, which is above the video limit of
    // 8388608. The size must be taken from those bytes and shown with all 12 in the order they
    // arrived.
    auto started = start_video(
        Script().stream_header(codec_id::kH264).size_header(100, 100).bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0, 0}));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(drain(started->packets).empty());
    started->thread.join();
    EXPECT_TRUE(logs_.contains(
        "Invalid video packet size: 9437184 (raw header: [00, 00, 00, 00, 00, 00, 00, 00, 00, 90, 00, 00])"));
    EXPECT_TRUE(device_saw_close());
}

// ---- time-outs, stops and ends ------------------------------------------------

TEST_F(DemuxerTest, HeaderTimeoutsAreRetriedSilently) {
    // Header and payload make 15 bytes, sent as 5 and then 10. The cut lies inside the 8-byte
    // time, so the thread must keep the 5 bytes it has across its read time-outs. Dropping them
    // would start the next header in the wrong place, and time 7 and the payload would not come
    // out.
    Bytes split = test::packet_header(7, 3);
    const Bytes payload = payload_of(3);
    split.insert(split.end(), payload.begin(), payload.end());
    auto started = start_video(Script()
                                   .stream_header(codec_id::kAv1)
                                   .size_header(100, 100)
                                   .classic_packet(6, false, false, payload_of(2))
                                   .pause(700ms)  // two loop time-outs without a byte
                                   .pieces(split, {5}, 700ms)  // and two inside a header
                                   .close());
    ASSERT_TRUE(started) << started.error().debug();
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].pts, 7u);
    EXPECT_EQ(bytes_of(packets[1]), payload);
    started->thread.join();
    EXPECT_EQ(demux_lines(),
              (std::vector{info_line("Detected negotiated video codec: 0x00617631 (AV1)"),
                           info_line("Session dimensions parsed (Scrcpy 3.x header): 100x100 (AV1)"),
                           info_line("Video stream connection ended: failed to fill whole buffer"), info_line(kVideoExit)}));
}

TEST_F(DemuxerTest, StalledVideoPayloadEndsTheStreamWithErrorLine) {
    // 50 of 100 announced bytes arrive, then the device stays silent with the connection open.
    // Unlike a time-out in a header, one in a payload is final: the incomplete packet is not
    // delivered, and the thread ends although the flag is still set.
    auto started = start_video(Script()
                                   .stream_header(codec_id::kAv1)
                                   .size_header(100, 100)
                                   .bytes(test::packet_header(1, 100))
                                   .bytes(payload_of(50)));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(drain(started->packets).empty());
    started->thread.join();
    const auto lines = demux_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], error_line("Failed reading 100 bytes packet payload"));
    EXPECT_EQ(lines.back(), info_line(kVideoExit));
    EXPECT_TRUE(device_saw_close());
}

TEST_F(DemuxerTest, StalledAudioPayloadEndsTheStreamSilently) {
    // The same stall on the audio socket also ends the thread and closes the socket, but it leaves
    // no error line; the log goes straight from negotiation to exit.
    auto started = start_audio(
        Script().stream_header(codec_id::kAac).bytes(test::packet_header(1, 100)).bytes(payload_of(50)));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(drain(started->packets).empty());
    started->thread.join();
    EXPECT_EQ(demux_lines(), (std::vector{info_line("Negotiated audio codec: 0x00616163 (AAC)"), info_line(kAudioExit)}));
    EXPECT_TRUE(device_saw_close());
}

TEST_F(DemuxerTest, ClearedRunningFlagEndsAWaitingThreadWithExitLineOnly) {
    auto started = start_audio(Script().stream_header(codec_id::kOpus));
    ASSERT_TRUE(started) << started.error().debug();
    std::this_thread::sleep_for(400ms);  // at least one silent time-out
    // Taken just before the flag is cleared, so the bound measures the reaction to the stop and
    // not the 400 ms wait above.
    const auto stop_at = std::chrono::steady_clock::now();
    running_->store(false);
    started->thread.join();
    // About one read time-out; the bound only catches a thread that ignores the flag.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 3s);
    EXPECT_EQ(demux_lines(), (std::vector{info_line("Negotiated audio codec: 0x6F707573 (Opus)"), info_line(kAudioExit)}));
    EXPECT_TRUE(device_saw_close());
}

TEST_F(DemuxerTest, RunningFlagAlreadyClearedEndsBeforeAnyRead) {
    // Negotiation does not look at the flag, so the start still succeeds. The thread checks it
    // before its first read: the packet that the device has sent is not delivered, and no end of
    // connection is logged.
    running_->store(false);
    auto started = start_video(
        Script().stream_header(codec_id::kAv1).size_header(100, 100).classic_packet(1, false, false, payload_of(3)));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(drain(started->packets).empty());
    started->thread.join();
    EXPECT_EQ(demux_lines().back(), info_line(kVideoExit));
    EXPECT_FALSE(logs_.contains("Video stream connection ended: failed to fill whole buffer"));
    EXPECT_TRUE(device_saw_close());
}

TEST_F(DemuxerTest, VanishedDecodeSideEndsTheThreadAtTheNextHandOver) {
    // The 500 ms pause lets the test drop the receiver before the packet arrives, so the hand-over
    // fails and ends the thread. If the packet came first, it could still be queued, and the
    // thread would then wait on a silent device with nothing to end it.
    auto started = start_video(Script()
                                   .stream_header(codec_id::kAv1)
                                   .size_header(100, 100)
                                   .pause(500ms)
                                   .classic_packet(1, false, false, payload_of(3)));
    ASSERT_TRUE(started) << started.error().debug();
    { auto gone = std::move(started->packets); }
    started->thread.join();  // ends although the flag stays set and the device stays silent
    EXPECT_EQ(demux_lines(),
              (std::vector{info_line("Detected negotiated video codec: 0x00617631 (AV1)"),
                           info_line("Session dimensions parsed (Scrcpy 3.x header): 100x100 (AV1)"), info_line(kVideoExit)}));
    EXPECT_TRUE(device_saw_close());
}

TEST_F(DemuxerTest, FullChannelHoldsTheDeviceBackWithoutLosingPackets) {
    Script script = Script().stream_header(codec_id::kOpus);
    // Must stay above kPacketChannelCapacity; with fewer packets the channel would not fill and
    // the thread would have no reason to wait.
    constexpr int kCount = 20;
    for (int i = 0; i < kCount; ++i) script.audio_packet(static_cast<std::uint64_t>(i), false, payload_of(10));
    script.close();
    auto started = start_audio(script);
    ASSERT_TRUE(started) << started.error().debug();
    std::this_thread::sleep_for(300ms);  // the thread fills the channel and waits
    auto packets = drain(started->packets);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kCount));
    // The payloads are alike, so the times 0 to 19 are what shows that no packet was lost, doubled
    // or moved.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(packets[static_cast<std::size_t>(i)].pts, static_cast<std::uint64_t>(i));
}

// A decode side that stops reading: the demux thread waits in its hand-over
// while the owner runs and ends once the owner stops, with the packets it had
// handed over still waiting, in order.
struct StalledConsumerCase {
    const char* name;
    bool video;
};

void PrintTo(const StalledConsumerCase& c, std::ostream* os) { *os << c.name; }

class StalledConsumer : public DemuxerTest, public ::testing::WithParamInterface<StalledConsumerCase> {};

TEST_P(StalledConsumer, WaitingHandOverEndsWhenTheOwnerStops) {
    // Has to be larger than kPacketChannelCapacity, or the thread would wait for the device
    // instead of for room in the channel.
    constexpr std::uint64_t kCount = 20;
    Script script;
    if (GetParam().video) {
        script.stream_header(codec_id::kAv1).size_header(100, 100);
        for (std::uint64_t i = 0; i < kCount; ++i) script.classic_packet(i, false, false, payload_of(10));
    } else {
        script.stream_header(codec_id::kOpus);
        for (std::uint64_t i = 0; i < kCount; ++i) script.audio_packet(i, false, payload_of(10));
    }
    // The device keeps the stream open: only the stop can end the thread.
    std::optional<Receiver<MediaPacket>> packets;
    // Video and audio starts return different types, so the receiver and the thread are moved out
    // of them into these two, and the rest of the test is shared.
    std::optional<NamedThread> thread;
    if (GetParam().video) {
        auto started = start_video(script);
        ASSERT_TRUE(started) << started.error().debug();
        packets.emplace(std::move(started->packets));
        thread.emplace(std::move(started->thread));
    } else {
        auto started = start_audio(script);
        ASSERT_TRUE(started) << started.error().debug();
        packets.emplace(std::move(started->packets));
        thread.emplace(std::move(started->thread));
    }
    // All 20 packets have been sent by now, so the thread is held up by the full channel and not
    // by a slow device.
    ASSERT_TRUE(server_->connection(0)->wait_script_done());
    std::this_thread::sleep_for(300ms);  // several waits for room go by while running

    running_->store(false);
    // The bound only catches a hand-over that ignores the flag.
    EXPECT_TRUE(thread->join_until(std::chrono::steady_clock::now() + 5s)) << "demux thread still waiting";
    // Drained after the join on purpose. Reading earlier would make room, let the waiting
    // hand-over through and change the count. What remains is exactly one full channel, starting
    // at time 0; the packet that was waiting for room is not among them.
    auto delivered = drain(*packets);
    ASSERT_EQ(delivered.size(), kPacketChannelCapacity);
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i].pts, i);
    EXPECT_EQ(demux_lines().back(), info_line(GetParam().video ? kVideoExit : kAudioExit));
    EXPECT_TRUE(device_saw_close());
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledConsumer,
                         ::testing::Values(StalledConsumerCase{"Video", true}, StalledConsumerCase{"Audio", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    bool video;
    // True ends the script with a connection reset, false with an ordinary close.
    bool reset;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public DemuxerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnd, WaitingPacketsStayForTheDecoder) {
    const auto& c = GetParam();
    Script script;
    if (c.video) {
        script.stream_header(codec_id::kH264).size_header(100, 100);
        for (std::uint64_t i = 0; i < 3; ++i) script.classic_packet(i, false, false, payload_of(4));
    } else {
        script.stream_header(codec_id::kOpus);
        for (std::uint64_t i = 0; i < 3; ++i) script.audio_packet(i, false, payload_of(4));
    }
    // Give the packets time to reach the demuxer before a reset can discard them.
    script.pause(200ms);
    if (c.reset) {
        script.reset();
    } else {
        script.close();
    }
    std::vector<MediaPacket> packets;
    if (c.video) {
        auto started = start_video(script);
        ASSERT_TRUE(started) << started.error().debug();
        // Joined before anything is read, the reverse of most tests here: the packets have to
        // outlive the thread that queued them. This works because three packets fit in the
        // channel; a script that overfilled it would leave the thread waiting for room and this
        // join would not return.
        started->thread.join();
        packets = drain(started->packets);
    } else {
        auto started = start_audio(script);
        ASSERT_TRUE(started) << started.error().debug();
        started->thread.join();
        packets = drain(started->packets);
    }
    EXPECT_EQ(packets.size(), 3u);
    const auto lines = demux_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), info_line(c.video ? kVideoExit : kAudioExit));
    if (c.video) {
        ASSERT_GE(lines.size(), 2u);
        // The line before the exit line tells how the video stream ended. It has level info even
        // after a reset, but the text after the prefix must then be another one than for an
        // ordinary close.
        const auto& ended = lines[lines.size() - 2];
        EXPECT_EQ(ended.level, "info");
        if (c.reset) {
            EXPECT_TRUE(ended.message.starts_with("Video stream connection ended: ")) << ended.message;
            EXPECT_NE(ended.message, "Video stream connection ended: failed to fill whole buffer");
        } else {
            EXPECT_EQ(ended.message, "Video stream connection ended: failed to fill whole buffer");
        }
    } else {
        EXPECT_EQ(lines.size(), 2u);  // negotiation and exit only
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamEnd,
                         ::testing::Values(EndCase{"VideoClose", true, false}, EndCase{"VideoReset", true, true},
                                           EndCase{"AudioClose", false, false}, EndCase{"AudioReset", false, true}));

}  // namespace
}  // namespace kest

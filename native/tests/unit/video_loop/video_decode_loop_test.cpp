// The decode loop driven through a channel the test fills itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loop_fixture.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/video_decode_loop.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kest {
namespace {

using namespace std::chrono_literals;
using test::AccessUnit;
using test::StreamCodec;

// Step between the pts of neighbouring packets: packet 3 is stamped 99999.
constexpr std::uint64_t kFrameInterval = 33333;

// Rebuilds the whole log line from FFmpeg's own enum value, so no codec number is written out in
// the expectations.
std::string decoder_line(AVCodecID id) {
    return fmt::format("Finding FFmpeg decoder for codec ID: {}", static_cast<int>(id));
}

// Which decoder a codec id leads to, and when an H.264 stream is looked at
// for HEVC: the clip's frames must reach the slot in every case.
struct CodecCase {
    std::string name;
    CodecId codec_id;
    std::string clip;
    StreamCodec clip_codec;
    // The decoder looked up at the start, before any packet has been probed. For
    // HevcAnnouncedAsH264 that is still H.264.
    AVCodecID first_decoder;
    bool switches_to_hevc;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class DecodeLoopCodecs : public test::DecodeLoopFixture, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(DecodeLoopCodecs, BuildsTheDecoderForTheCodecAndDeliversTheClip) {
    const CodecCase& c = GetParam();
    const auto units = test::clip(c.clip, c.clip_codec);
    // The check inside clip does not end the test, so this one stops it before a thread is
    // started.
    ASSERT_FALSE(units.empty());
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    // One packet at a time with a pause, as a device sends them, so most
    // packets are the newest of their pass and get presented.
    std::thread feeder([&, sender = std::move(tx)]() mutable {
        for (std::size_t i = 0; i < units.size(); ++i) {
            sender.send(packet(units[i], i * kFrameInterval, i == 0));
            std::this_thread::sleep_for(30ms);
        }
    });
    // The loop runs on the test's own thread. Nothing clears running_ here, so it returns only
    // because the feeder ends and its sender, owned by the lambda, goes with it and closes the
    // channel.
    auto ended = run_loop(c.codec_id, std::move(rx));
    // Join before the next ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program. The feeder also uses units by reference.
    feeder.join();
    ASSERT_TRUE(ended.has_value()) << ended.error().debug();

    EXPECT_TRUE(logged("Kest-Video", fmt::format("Initializing FFmpeg decoder for codec {}...",
                                                 format_codec_id(c.codec_id))));
    // Keeps only the lookup lines, in the order they were logged; other lines of the same target
    // do not matter.
    const auto decoder_lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : logs_.lines("Kest-Decoder")) {
            if (line.message.rfind("Finding FFmpeg decoder", 0) == 0) out.push_back(line.message);
        }
        return out;
    }();
    std::vector<std::string> expected{decoder_line(c.first_decoder)};
    if (c.switches_to_hevc) expected.push_back(decoder_line(AV_CODEC_ID_HEVC));
    // The whole list is compared, so a repeated lookup fails as well as a missing one.
    // HevcAnnouncedAsH264 expects H.264 followed by HEVC; the other cases expect a single line.
    EXPECT_EQ(decoder_lines, expected);
    EXPECT_EQ(logged("Kest-Video", "Detected H.265 (HEVC) stream; switching to H.265 decoder"), c.switches_to_hevc);

    ASSERT_TRUE(first_frame_->load());
    // Copies the slot's content while the temporary lock is held, so the checks below work on a
    // stable value.
    const auto latest = *slot_->lock();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->width, 320u);
    EXPECT_EQ(latest->height, 240u);
    EXPECT_TRUE(test::is_solid_colour(latest->pixels->pixels()));
    EXPECT_EQ((*dims_->lock()), (Dimensions{320, 240}));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeLoopCodecs,
    ::testing::Values(
        CodecCase{"H264", codec_id::kH264, "h264_solid.h264", StreamCodec::H264, AV_CODEC_ID_H264, false},
        CodecCase{"Vp8GetsTheH264Decoder", codec_id::kVp8, "h264_solid.h264", StreamCodec::H264, AV_CODEC_ID_H264,
                  false},
        CodecCase{"Vp9GetsTheH264Decoder", codec_id::kVp9, "h264_solid.h264", StreamCodec::H264, AV_CODEC_ID_H264,
                  false},
        CodecCase{"H265", codec_id::kH265, "h265_solid.h265", StreamCodec::H265, AV_CODEC_ID_HEVC, false},
        CodecCase{"Av1", codec_id::kAv1, "av1_solid.obu", StreamCodec::AV1, AV_CODEC_ID_AV1, false},
        CodecCase{"HevcAnnouncedAsH264", codec_id::kH264, "h265_solid.h265", StreamCodec::H265, AV_CODEC_ID_H264,
                  true}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// Only the first packet flagged key or configuration is probed, whatever it
// holds; unflagged packets before it leave the probe waiting.
enum class Payload { H264Unit, HevcUnit, FourBytes };
struct FlaggedPacket {
    Payload payload;
    bool key;
    bool config;
};
// A sequence of packets and whether the loop must report a switch to HEVC by its end.
struct ProbeStateCase {
    std::string name;
    CodecId codec_id;
    std::vector<FlaggedPacket> packets;
    bool switches;
};

class DecodeLoopProbeState : public test::DecodeLoopFixture, public ::testing::WithParamInterface<ProbeStateCase> {};

TEST_P(DecodeLoopProbeState, ProbesTheFirstFlaggedPacketOnly) {
    const auto h264 = test::clip("h264_solid.h264", StreamCodec::H264);
    const auto hevc = test::clip("h265_solid.h265", StreamCodec::H265);
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(hevc.empty());
    // Starts like a parameter set but is too short for the probe to scan, so it uses up the one
    // probe without finding anything.
    const AccessUnit four_bytes{0x00, 0x00, 0x01, 0x40};

    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    std::uint64_t pts = 0;
    for (const auto& p : GetParam().packets) {
        const AccessUnit& bytes = p.payload == Payload::H264Unit ? h264.front()
                                  : p.payload == Payload::HevcUnit ? hevc.front()
                                                                   : four_bytes;
        // An empty result means the channel took the packet. The loop is not running yet, so a
        // whole sequence has to fit into the channel.
        ASSERT_FALSE(tx.try_send(packet(bytes, pts, p.key, p.config)).has_value());
        pts += kFrameInterval;
    }
    { [[maybe_unused]] auto done = std::move(tx); }

    // The loop must end without an error even when a decoder is given another codec's data, as in
    // Av1NeverProbed, where an HEVC unit goes to the AV1 decoder.
    ASSERT_TRUE(run_loop(GetParam().codec_id, std::move(rx)).has_value());
    EXPECT_EQ(logged("Kest-Video", "Detected H.265 (HEVC) stream; switching to H.265 decoder"), GetParam().switches);
}

// In H264KeyFirstThenHevcKey the first packet is flagged and spends the probe, so the HEVC key
// after it goes unnoticed. In UnflaggedPacketsAreSkipped the first HEVC unit carries no flag, the
// probe stays pending, and the second one, flagged as configuration, triggers the switch.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeLoopProbeState,
    ::testing::Values(
        ProbeStateCase{"H264KeyFirstThenHevcKey",
                       codec_id::kH264,
                       {{Payload::H264Unit, true, false}, {Payload::HevcUnit, true, false}},
                       false},
        ProbeStateCase{"FourByteKeyEndsProbing",
                       codec_id::kH264,
                       {{Payload::FourBytes, true, false}, {Payload::HevcUnit, true, false}},
                       false},
        ProbeStateCase{"UnflaggedPacketsAreSkipped",
                       codec_id::kH264,
                       {{Payload::HevcUnit, false, false}, {Payload::HevcUnit, false, true}},
                       true},
        ProbeStateCase{"ConfigFlagAloneIsProbed", codec_id::kH264, {{Payload::HevcUnit, false, true}}, true},
        ProbeStateCase{"UnflaggedOnlyNeverProbed", codec_id::kH264, {{Payload::HevcUnit, false, false}}, false},
        ProbeStateCase{"H265NeverProbed", codec_id::kH265, {{Payload::HevcUnit, true, true}}, false},
        ProbeStateCase{"Av1NeverProbed", codec_id::kAv1, {{Payload::HevcUnit, true, true}}, false}),
    [](const ::testing::TestParamInfo<ProbeStateCase>& info) { return info.param.name; });

// Passes over waiting packets: every packet reaches the recording (whose size
// follows VideoDims while its header is pending) and the decoder, only the
// newest of each pass is presented.
struct BatchCase {
    std::string name;
    std::size_t waiting;        // in the channel before the loop starts
    bool one_more;              // handed over once the loop has taken its first packet
    bool clear_running;         // cleared while the first pass is being handled
    // The count in the loop's closing log line, which is lower than the number of packets when
    // several share a pass.
    std::uint64_t presented;
    int recorded;
    // Whether the loop ended because the channel closed (true) or because the flag was cleared
    // (false).
    bool running_at_exit;
};

class DecodeLoopBatches : public test::DecodeLoopFixture, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(DecodeLoopBatches, PresentsTheNewestOfEachPassAndRecordsEveryPacket) {
    const BatchCase& c = GetParam();
    const auto units = test::clip("h264_single_slice.h264", StreamCodec::H264);
    // The late packet is units[c.waiting], so eight waiting packets need a clip of at least nine
    // units.
    ASSERT_GE(units.size(), c.waiting + 1);
    *dims_->lock() = Dimensions{320, 240};
    // The recorder starts without a size; the dimensions set above are what lets its header be
    // completed while these packets are recorded.
    const auto file = start_recording("batch.mp4");

    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    for (std::size_t i = 0; i < c.waiting; ++i) {
        ASSERT_FALSE(tx.try_send(packet(units[i], i * kFrameInterval, i == 0)).has_value());
    }
    // Holding the recording's lock keeps the loop at the first packet of its
    // pass until the hand-over (and the flag change) are done.
    std::thread feeder([&, sender = std::move(tx)]() mutable {
        // Held until the lambda returns. The sender is destroyed only after that, so the channel
        // cannot close before the late packet is in it.
        auto hold = recorder_->lock();
        if (c.one_more) {
            // With the channel full, this gets through once the loop has taken a packet, so the
            // flag below is cleared while the first pass is under way.
            sender.send(packet(units[c.waiting], c.waiting * kFrameInterval, false));
            if (c.clear_running) running_->store(false);
        }
    });
    auto ended = run_loop(codec_id::kH264, std::move(rx));
    feeder.join();
    ASSERT_TRUE(ended.has_value()) << ended.error().debug();

    EXPECT_EQ(exit_line(), fmt::format("Video loop exited. Total frames decoded: {}, running={}", c.presented,
                                       c.running_at_exit));
    // The recorder must be out of the slot before the read-back, which needs a finished file.
    EXPECT_TRUE(take_recording(recorder_));
    EXPECT_EQ(test::recorded_video_packets(file), c.recorded);
}

// With eight waiting and one more, the first pass presents the eighth packet and the second pass
// the ninth: two presented, nine recorded. When the flag is cleared during the first pass, its
// eight packets are still recorded and one is presented, but the ninth is never handled.
INSTANTIATE_TEST_SUITE_P(Passes, DecodeLoopBatches,
                         ::testing::Values(BatchCase{"OneWaiting", 1, false, false, 1, 1, true},
                                           BatchCase{"FiveWaiting", 5, false, false, 1, 5, true},
                                           BatchCase{"FullChannelThenOneMore", 8, true, false, 2, 9, true},
                                           BatchCase{"RunningClearedMidPass", 8, true, true, 1, 8, false}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

using DecodeLoop = test::DecodeLoopFixture;

// The counterpart of the batch test: dims_ is left unset, so the recorder has no size to take over
// when the packets pass through it.
TEST_F(DecodeLoop, RecordingSizeIsLeftAloneWhileDimensionsAreUnknown) {
    const auto units = test::clip("h264_single_slice.h264", StreamCodec::H264);
    ASSERT_GE(units.size(), 3u);
    const auto file = start_recording("unsized.mp4");
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    for (std::size_t i = 0; i < 3; ++i) tx.try_send(packet(units[i], i * kFrameInterval, i == 0));
    { [[maybe_unused]] auto done = std::move(tx); }

    ASSERT_TRUE(run_loop(codec_id::kH264, std::move(rx)).has_value());
    // Proves that the recorder was still in the slot, so the empty file is not the result of a
    // recording dropped on the way.
    ASSERT_TRUE(take_recording(recorder_));
    // Frames were delivered (and VideoDims set by them) only after the
    // packets had been recorded, so the header never got a size and the
    // file stayed empty.
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// A packet is already waiting when the loop starts, so a count of 0 shows that the flag is checked
// before the channel is read.
TEST_F(DecodeLoop, ClearedFlagBeforeTheFirstWaitHandlesNothing) {
    const auto units = test::clip("h264_solid.h264", StreamCodec::H264);
    ASSERT_FALSE(units.empty());
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    tx.try_send(packet(units[0], 0, true));
    running_->store(false);

    ASSERT_TRUE(run_loop(codec_id::kH264, std::move(rx)).has_value());
    EXPECT_EQ(exit_line(), "Video loop exited. Total frames decoded: 0, running=false");
    EXPECT_FALSE(first_frame_->load());
    // The loop let go of the receiver: the demuxer's next hand-over fails.
    EXPECT_TRUE(tx.is_disconnected());
}

// The test keeps tx for the whole run, so the channel never closes and the loop has to notice the
// cleared flag by itself. A wait without a time limit would hang here.
TEST_F(DecodeLoop, IdleChannelEndsWithinAWaitOfTheFlag) {
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    std::thread stopper([this] {
        std::this_thread::sleep_for(300ms);
        running_->store(false);
    });
    ASSERT_TRUE(run_loop(codec_id::kH264, std::move(rx)).has_value());
    stopper.join();
    EXPECT_EQ(exit_line(), "Video loop exited. Total frames decoded: 0, running=false");
    // The receiver was moved into the loop, so a disconnected sender shows that the loop destroyed
    // it on the way out.
    EXPECT_TRUE(tx.is_disconnected());
}

// Sends the clip's first unit, then garbage, then the rest of the clip, and expects an error line
// as well as an intact picture at the end.
TEST_F(DecodeLoop, BrokenPacketIsLoggedAndTheNextOneDecoded) {
    const auto units = test::clip("h264_solid.h264", StreamCodec::H264);
    ASSERT_FALSE(units.empty());
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    std::thread feeder([&, sender = std::move(tx)]() mutable {
        sender.send(packet(units[0], 0, true));
        std::this_thread::sleep_for(50ms);
        // Garbage after the stream's start; the decoder must survive it.
        sender.send(packet(AccessUnit(64, 0xFF), kFrameInterval, false));
        std::this_thread::sleep_for(50ms);
        for (std::size_t i = 1; i < units.size(); ++i) {
            // Unit 0 went out first and the garbage took the second time stamp, so unit 1 is
            // stamped 2 * 33333 = 66666 and the times keep rising.
            sender.send(packet(units[i], (i + 1) * kFrameInterval, false));
            std::this_thread::sleep_for(30ms);
        }
    });
    const auto ended = run_loop(codec_id::kH264, std::move(rx));
    feeder.join();
    ASSERT_TRUE(ended.has_value());
    // The loop has returned and its lines are already captured, so a zero timeout is enough. Only
    // the prefix is compared, because the error code follows it.
    EXPECT_TRUE(logs_.wait_for([](const test::LogLine& line) {
        return line.target == "Kest-Video" && line.level == "error" &&
               line.message.rfind("FFmpeg decode error: avcodec_send_packet failed with code ", 0) == 0;
    }, 0ms));
    EXPECT_TRUE(first_frame_->load());
    const auto latest = *slot_->lock();
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(test::is_solid_colour(latest->pixels->pixels()));
    ASSERT_TRUE(exit_line().has_value());
    // Only zero is ruled out: the exact count depends on timing, since packets that end up in one
    // pass give one presented frame.
    EXPECT_NE(*exit_line(), "Video loop exited. Total frames decoded: 0, running=true");
}

// The last packet's 1080p frame is converted in bands by helpers and may
// still be in flight when the channel closes: the loop delivers it whole
// before it returns, as one conversion on one thread would have written it.
TEST_F(DecodeLoop, FrameInFlightWhenTheChannelClosesIsDeliveredWhole) {
    auto units = test::clip("h264_1080p_single_slice.h264", StreamCodec::H264);
    ASSERT_GE(units.size(), 2u);
    units.resize(2);  // one pass of the loop: the first is decoded only, the second presented
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    for (std::size_t i = 0; i < units.size(); ++i) tx.try_send(packet(units[i], i * kFrameInterval, i == 0));
    { [[maybe_unused]] auto done = std::move(tx); }
    ASSERT_TRUE(run_loop(codec_id::kH264, std::move(rx)).has_value());
    const auto latest = *slot_->lock();
    ASSERT_TRUE(latest.has_value());
    // Stops here on a frame of another size, before the work of building the reference picture.
    ASSERT_EQ(latest->width, 1920u);

    // From here on the same two units are decoded again with plain libavcodec calls, to get a
    // reference that owes nothing to the loop.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    AvPacketPtr pkt(av_packet_alloc());
    AvFramePtr frame(av_frame_alloc());
    AvFramePtr last(av_frame_alloc());
    // Takes out every frame the decoder has ready and keeps just the newest, which is the one the
    // loop should have presented.
    const auto keep_frames = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            // av_frame_move_ref overwrites its target without releasing it, so the older frame
            // must be unreferenced first or its buffers leak.
            av_frame_unref(last.get());
            av_frame_move_ref(last.get(), frame.get());
        }
    };
    for (const auto& unit : units) {
        // av_new_packet adds the zeroed padding that FFmpeg's bitstream readers need behind the
        // data; pointing the packet at the unit's own bytes would lack it.
        ASSERT_EQ(av_new_packet(pkt.get(), static_cast<int>(unit.size())), 0);
        std::memcpy(pkt->data, unit.data(), unit.size());
        ASSERT_EQ(avcodec_send_packet(ctx.get(), pkt.get()), 0);
        av_packet_unref(pkt.get());
        keep_frames();
    }
    // A null packet starts draining: frames the decoder was still holding back come out in the
    // call below.
    ASSERT_EQ(avcodec_send_packet(ctx.get(), nullptr), 0);
    keep_frames();
    FrameConverter one_thread(0);
    // Four bytes per RGBA pixel with no row padding, 8294400 in all.
    std::vector<std::uint8_t> expected(1920u * 1080u * 4u);
    ASSERT_TRUE(one_thread.convert(*one_thread.converter_for(*last, false), *last, expected));
    // Compares length and every byte, so a band that is missing, late or shifted by a row shows
    // up.
    EXPECT_TRUE(std::ranges::equal(latest->pixels->pixels(), expected));
}

// Compares the complete list of "Kest-Video" lines, so an added, lost, reordered or reworded
// message fails the test. One packet is sent, hence the single frame in the closing line, and
// running stays true because the closed channel ends the loop.
TEST_F(DecodeLoop, LogsItsStagesInOrder) {
    const auto units = test::clip("h264_solid.h264", StreamCodec::H264);
    ASSERT_FALSE(units.empty());
    auto [tx, rx] = bounded<MediaPacket>(kPacketChannelCapacity);
    tx.try_send(packet(units[0], 0, true));
    { [[maybe_unused]] auto done = std::move(tx); }
    ASSERT_TRUE(run_loop(codec_id::kH264, std::move(rx)).has_value());
    EXPECT_EQ(video_lines(), (std::vector<std::string>{
                                 "Initializing FFmpeg decoder for codec 0x68323634...",
                                 "Decoder initialized: hw_accel=false",
                                 "Entering main video decode loop",
                                 "First frame decoded: 320x240, format=0, hw_accel=false",
                                 "Video loop exited. Total frames decoded: 1, running=true",
                             }));
}

}  // namespace
}  // namespace kest

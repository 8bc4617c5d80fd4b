/*
 * Runs VideoDecoder on H.264, H.265 and AV1 test streams and on hand-made frames, then checks
 * pixels, frame counts and log lines. Access units go through decode() into a FrameSink built over
 * the PresentHarness, whose counter and latest frame tell what was presented. Some tests call
 * handle_frame() directly, or send packets to the FFmpeg context themselves to bring it into a
 * given state. A StderrLines capture has to start before the step whose lines are expected, and
 * reading its lines ends it.
 */
#include "scrcpy/video/video_decoder.h"

#include "support/codec_streams.h"
#include "log_capture.h"
#include "present_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace kest {
namespace {

using test::AccessUnit;
using test::PresentHarness;
using test::StderrLines;
using test::StreamCodec;

// The trailing space belongs to the prefix: lines() cuts off exactly this many characters, and the
// expected texts start right after it.
const std::string kDecoder = "[Kest-Decoder] ";

// The switch has no default, so compilers that check enum switches can point out a codec added
// later. The last return is reached only by a value outside the three cases.
AVCodecID av_codec_of(StreamCodec c) {
    switch (c) {
        case StreamCodec::H264: return AV_CODEC_ID_H264;
        case StreamCodec::H265: return AV_CODEC_ID_HEVC;
        case StreamCodec::AV1: return AV_CODEC_ID_AV1;
    }
    return AV_CODEC_ID_NONE;
}

class DecoderTest : public testing::Test {
protected:
    // FFmpeg's default log callback writes to the same standard error that StderrLines captures.
    // The level is process-wide, not per decoder.
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }

    static VideoDecoder make_decoder(AVCodecID id) {
        auto decoder = VideoDecoder::create(id);
        EXPECT_TRUE(decoder) << (decoder ? "" : decoder.error().message());
        return std::move(*decoder);
    }

    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. After a failure the caller still runs, with an empty
    // list.
    static std::vector<AccessUnit> units_of(const char* file, StreamCodec codec) {
        auto units = test::load_access_units(file, codec);
        EXPECT_FALSE(units.empty()) << "missing or empty test stream " << test::test_stream_path(file);
        return units;
    }

    // gtest builds a new fixture for each test, so the counter starts at 0 and the slot empty.
    // Within one test the harness is shared by all decoders and sinks made there.
    PresentHarness harness_;
};

// Passes only where both hardware set-ups fail, since two of the six expected lines report that.
// The error code differs between systems, so those lines are compared only up to the minus sign of
// "ret=-"; rfind with position 0 means "starts with".
TEST_F(DecoderTest, SetUpWithoutD3d11OrDxva2FallsBackToSliceThreadedSoftware) {
    StderrLines log;
    auto decoder = VideoDecoder::create(AV_CODEC_ID_H264);
    const auto lines = log.lines(kDecoder);
    ASSERT_TRUE(decoder) << decoder.error().message();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], fmt::format("Finding FFmpeg decoder for codec ID: {}", static_cast<int>(AV_CODEC_ID_H264)));
    EXPECT_EQ(lines[1], "Found decoder: 'h264'");
    EXPECT_EQ(lines[2].rfind("Hardware acceleration 'D3D11VA' unavailable (ret=-", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("Hardware acceleration 'DXVA2' unavailable (ret=-", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "No hardware acceleration context available, running CPU software decoding");
    EXPECT_EQ(lines[5], "FFmpeg codec context successfully opened");

    const AVCodecContext* ctx = decoder->codec_context();
    EXPECT_FALSE(decoder->has_hardware_device());
    EXPECT_EQ(ctx->hw_device_ctx, nullptr);
    // FFmpeg's default stays (compared by not being ours: across a DLL
    // boundary the default's address differs from the imported name's).
    EXPECT_NE(ctx->get_format, &select_hw_pixel_format);
    // Frame threading would hold pictures back, about one for each extra thread. Slice threading
    // splits the work inside a picture, so a frame can come out for the packet just sent.
    EXPECT_EQ(ctx->thread_type, FF_THREAD_SLICE);
    EXPECT_NE(ctx->flags & AV_CODEC_FLAG_LOW_DELAY, 0);
    EXPECT_NE(ctx->flags2 & AV_CODEC_FLAG2_FAST, 0);
    // A thread count of 0 lets FFmpeg pick one per core when it opens.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(ctx->thread_count, 1);
    }
    // State before any frame was handled. -1 is no real pixel format (YUV420P is 0), so the first
    // frame counts as a change of format whatever it is.
    EXPECT_EQ(decoder->last_pixel_format(), -1);
    EXPECT_FALSE(decoder->last_frame_was_hardware());
    EXPECT_FALSE(decoder->zero_copy());
}

TEST_F(DecoderTest, UnknownCodecIsRefusedWithItsNumber) {
    StderrLines log;
    auto decoder = VideoDecoder::create(static_cast<AVCodecID>(999999));
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().message(), "FFmpeg decoder not found for codec ID: 999999");
    // Only the "Finding" line is expected: creation stops at the lookup, before the "Found
    // decoder" line and any hardware attempt.
    EXPECT_EQ(log.lines(kDecoder), std::vector<std::string>{"Finding FFmpeg decoder for codec ID: 999999"});
}

// One test stream with the picture size it must decode to. The decoder name is FFmpeg's own, as it
// appears in the log, and is read only by the DecodeStream test.
struct StreamCase {
    const char* file;
    StreamCodec codec;
    int width;
    int height;
    const char* decoder_name;
};

// Parameters are attached to a suite by its class name, so each parameterised test group has its
// own class and can run over its own list of streams.
class DecodeStream : public DecoderTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(DecodeStream, EveryAccessUnitGivesOneFullSizeFrame) {
    const auto& c = GetParam();
    StderrLines log;
    auto decoder = make_decoder(av_codec_of(c.codec));
    const auto units = units_of(c.file, c.codec);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The sink works on the harness's state, so the count runs on across sinks: unit 0 must
        // bring it to 1, unit 1 to 2. A decoder that held back a picture would fail at the first
        // unit.
        auto sink = harness_.sink();
        ASSERT_TRUE(decoder.decode(units[i], false, sink));
        ASSERT_EQ(harness_.counter(), i + 1) << "one frame per access unit, at once";
        // Waits for the conversion to finish before reading the slot, so the size checked is that
        // of the unit just decoded.
        const auto latest = harness_.latest();
        ASSERT_TRUE(latest);
        ASSERT_EQ(latest->width, static_cast<std::uint32_t>(c.width));
        ASSERT_EQ(latest->height, static_cast<std::uint32_t>(c.height));
        // Rows are packed without padding: 320 x 240 x 4 gives 307200 bytes.
        ASSERT_EQ(latest->pixels->pixels().size(), static_cast<std::size_t>(c.width) * c.height * 4);
    }
    const auto lines = log.lines(kDecoder);
    EXPECT_EQ(lines[1], fmt::format("Found decoder: '{}'", c.decoder_name));
    EXPECT_EQ(lines.back(), "FFmpeg verified frame pixel format: YUV420P (code=0, is_hw=false)");
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeStream,
                         testing::Values(StreamCase{"h264_single_slice.h264", StreamCodec::H264, 320, 240, "h264"},
                                         StreamCase{"h264_multi_slice.h264", StreamCodec::H264, 320, 240, "h264"},
                                         StreamCase{"h265.h265", StreamCodec::H265, 320, 240, "hevc"},
                                         StreamCase{"av1.obu", StreamCodec::AV1, 320, 240, "libdav1d"}),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in a parameter
                             // name, so "h265.h265" becomes "h265_h265".
                             std::string name = info.param.file;
                             for (auto& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

class DecodeSolidColour : public DecoderTest, public testing::WithParamInterface<StreamCase> {};

// Every pixel, the last column and row included, carries the clip's colour.
TEST_P(DecodeSolidColour, DeliversTheKnownColourOverTheWholePicture) {
    const auto& c = GetParam();
    auto decoder = make_decoder(av_codec_of(c.codec));
    for (const auto& unit : units_of(c.file, c.codec)) {
        auto sink = harness_.sink();
        ASSERT_TRUE(decoder.decode(unit, false, sink));
    }
    // Read once after the loop, so only the last picture of the clip is compared.
    const auto last = harness_.latest();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->width, static_cast<std::uint32_t>(c.width));
    ASSERT_EQ(last->height, static_cast<std::uint32_t>(c.height));
    const auto px = last->pixels->pixels();
    ASSERT_EQ(px.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    constexpr int kTolerance = 6;  // lossy coding plus two rounding colour conversions
    // Bytes are in the order red, green, blue, alpha because the harness's sink is made with bgra
    // off. Alpha is compared exactly, as it does not come from the lossy coded picture.
    for (std::size_t i = 0; i < px.size(); i += 4) {
        const std::size_t pixel = i / 4;
        ASSERT_LE(std::abs(px[i] - test::kSolidRed), kTolerance) << "pixel " << pixel;
        ASSERT_LE(std::abs(px[i + 1] - test::kSolidGreen), kTolerance) << "pixel " << pixel;
        ASSERT_LE(std::abs(px[i + 2] - test::kSolidBlue), kTolerance) << "pixel " << pixel;
        ASSERT_EQ(px[i + 3], 255) << "pixel " << pixel;
    }
}

// The 321 x 241 clip covers odd sizes: in YUV420P its chroma planes are 161 x 121, rounded up, so
// the last column and row use chroma samples that a plain halving to 160 x 120 would miss.
INSTANTIATE_TEST_SUITE_P(Codecs, DecodeSolidColour,
                         testing::Values(StreamCase{"h264_solid.h264", StreamCodec::H264, 320, 240, "h264"},
                                         StreamCase{"h265_solid.h265", StreamCodec::H265, 320, 240, "hevc"},
                                         StreamCase{"av1_solid.obu", StreamCodec::AV1, 320, 240, "libdav1d"},
                                         StreamCase{"av1_odd_solid.obu", StreamCodec::AV1, 321, 241, "libdav1d"}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             for (auto& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

TEST_F(DecoderTest, EmptyPayloadSucceedsWithoutTouchingFfmpeg) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    const auto units = units_of("h264_single_slice.h264", StreamCodec::H264);
    auto sink = harness_.sink();
    EXPECT_TRUE(decoder.decode({}, false, sink));
    // Had an empty packet reached FFmpeg, it would have started draining and
    // refused everything after it.
    ASSERT_TRUE(decoder.decode(units[0], false, sink));
    // The empty payload presented nothing; the one frame is that of unit 0.
    EXPECT_EQ(harness_.counter(), 1u);
}

// FFmpeg refuses a packet while decoded frames wait to be taken: two packets
// sent behind the decoder's back leave it in that state.
TEST_F(DecoderTest, RefusedPacketIsSentAgainAfterTheWaitingFramesArePresented) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    const auto units = units_of("h264_single_slice.h264", StreamCodec::H264);
    ASSERT_GE(units.size(), 4u);
    AvPacketPtr packet(av_packet_alloc());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(units[i].size())), 0);
        std::copy(units[i].begin(), units[i].end(), packet->data);
        ASSERT_EQ(avcodec_send_packet(decoder.codec_context(), packet.get()), 0);
        // The decoder keeps its own reference to the data it accepted, so the packet can be
        // emptied and filled again for the next unit.
        av_packet_unref(packet.get());
    }
    ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(units[2].size())), 0);
    std::copy(units[2].begin(), units[2].end(), packet->data);
    // EAGAIN means the packet was not consumed, so unit 2 can still be given to decode() below
    // without being decoded twice.
    ASSERT_EQ(avcodec_send_packet(decoder.codec_context(), packet.get()), AVERROR(EAGAIN))
        << "precondition: the decoder refuses further input";

    // The pictures of units 0 to 3 decoded the plain way, for comparison.
    PresentHarness reference;
    std::vector<std::vector<std::uint8_t>> expected;
    {
        auto plain = make_decoder(AV_CODEC_ID_H264);
        for (std::size_t i = 0; i < 4; ++i) {
            auto sink = reference.sink();
            ASSERT_TRUE(plain.decode(units[i], false, sink));
            // latest() returns a temporary, but the reference slot shares the same frame and keeps
            // the bytes valid after it is gone. They are copied here because the next decode
            // replaces the slot's frame.
            const auto px = reference.latest()->pixels->pixels();
            expected.emplace_back(px.begin(), px.end());
        }
    }
    auto latest_pixels = [this] {
        const auto px = harness_.latest()->pixels->pixels();
        return std::vector<std::uint8_t>(px.begin(), px.end());
    };

    auto sink = harness_.sink();
    ASSERT_TRUE(decoder.decode(units[2], false, sink));
    // The frames of units 0 and 1 came out first, then unit 2's own.
    EXPECT_EQ(harness_.counter(), 3u);
    // The count alone would not show the order. Equality with expected[2] shows that unit 2's
    // picture was presented last, after the two waiting ones.
    EXPECT_TRUE(latest_pixels() == expected[2]);
    ASSERT_TRUE(decoder.decode(units[3], false, sink));
    // One more packet gives one more frame, so nothing was left waiting inside the decoder.
    EXPECT_EQ(harness_.counter(), 4u);
    EXPECT_TRUE(latest_pixels() == expected[3]);
}

// FFmpeg's own error lines, counted while an instance lives.
class FfmpegErrorLines {
public:
    // FFmpeg's log callback is a plain function without user data, so the count is static and
    // restarted here. Two instances alive at once would share it, and the first one destroyed
    // would end the counting for both.
    FfmpegErrorLines() {
        count_ = 0;
        av_log_set_callback(&count);
    }
    ~FfmpegErrorLines() { av_log_set_callback(&av_log_default_callback); }
    int lines() const { return count_.load(); }

private:
    static void count(void*, int level, const char*, va_list) {
        // Lower levels are more severe, so this counts fatal and panic lines too. AV_LOG_QUIET
        // does not hide them, because the level is applied inside the default callback that this
        // one replaces.
        if (level <= AV_LOG_ERROR) ++count_;
    }
    // Atomic because FFmpeg may log from its worker threads.
    static inline std::atomic<int> count_{0};
};

// A refusal other than "try again" means FFmpeg has consumed the packet: it
// is not sent again, and frames already decoded are still handled.
TEST_F(DecoderTest, PacketRefusedForAnyOtherReasonIsNotSentAgain) {
    const auto units = units_of("h264_single_slice.h264", StreamCodec::H264);
    ASSERT_GE(units.size(), 2u);
    {
        auto decoder = make_decoder(AV_CODEC_ID_H264);
        auto sink = harness_.sink();
        ASSERT_TRUE(decoder.decode(units[0], false, sink));
        // A flush puts the decoder in draining mode: it refuses every packet.
        ASSERT_EQ(avcodec_send_packet(decoder.codec_context(), nullptr), 0);
        const auto result = decoder.decode(units[1], false, sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), fmt::format("avcodec_send_packet failed with code {}", AVERROR_EOF));
        // Only unit 0's frame, presented before the flush; the refused unit adds none.
        EXPECT_EQ(harness_.counter(), 1u);
    }
    {
        auto decoder = make_decoder(AV_CODEC_ID_H264);
        auto sink = harness_.sink();
        ASSERT_TRUE(decoder.decode(units[0], false, sink));
        // A NAL unit with its forbidden bit set: FFmpeg reads it, logs one
        // error line per reading and refuses it as invalid data.
        const std::vector<std::uint8_t> corrupt = {0, 0, 0, 1, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        // Installed just before the corrupt packet, so lines logged while opening the decoder or
        // decoding unit 0 are not counted.
        FfmpegErrorLines ffmpeg_errors;
        const auto result = decoder.decode(corrupt, false, sink);
        const int lines = ffmpeg_errors.lines();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("avcodec_send_packet failed with code {}", AVERROR_INVALIDDATA));
        // FFmpeg logs one line per reading, so a second send of the same packet would make this 2.
        EXPECT_EQ(lines, 1) << "the packet was decoded once";
        ASSERT_TRUE(decoder.decode(units[1], false, sink)) << "the decoder goes on";
        // The harness is shared by both blocks: one frame from the first, then units 0 and 1 from
        // this one.
        EXPECT_EQ(harness_.counter(), 3u);
    }
}

TEST_F(DecoderTest, DiscardedFramesAreReceivedButNotPresented) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    const auto units = units_of("h264_multi_slice.h264", StreamCodec::H264);
    // Started after the decoder was made, so its set-up lines are not captured and the whole list
    // can be compared.
    StderrLines log;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool last = i + 1 == units.size();
        auto sink = harness_.sink();
        // All units but the last are decoded with discard set. They still have to go through the
        // decoder, because later pictures may be predicted from them.
        ASSERT_TRUE(decoder.decode(units[i], !last, sink));
    }
    const auto lines = log.lines(kDecoder);
    EXPECT_EQ(lines, std::vector<std::string>{"FFmpeg verified frame pixel format: YUV420P (code=0, is_hw=false)"})
        << "logged once, for a dropped frame";
    EXPECT_EQ(harness_.counter(), 1u);
}

// Makes a frame by hand, without a decoder. The two surface formats get no buffer, since
// av_frame_get_buffer only allocates system memory pictures. Pixel values are left unset, so such
// a frame suits only tests that look at format, size and count.
AvFramePtr frame_of(AVPixelFormat format, int width = 16, int height = 16) {
    AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    if (format != AV_PIX_FMT_D3D11 && format != AV_PIX_FMT_DXVA2_VLD) {
        EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    }
    return f;
}

TEST_F(DecoderTest, FormatLineOnlyWhenTheFormatChanges) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    const AVPixelFormat sequence[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12,
                                      AV_PIX_FMT_NV12,    AV_PIX_FMT_YUV420P, AV_PIX_FMT_GRAY8};
    StderrLines log;
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        auto f = frame_of(sequence[i]);
        auto sink = harness_.sink();
        // Even positions are discarded. The format changes at 0, 2, 4 and 5, which gives four
        // lines, three of them for discarded frames. YUV420P is logged again at 4 because the
        // comparison is with the previous frame, not with all formats seen. Of the presented
        // positions 1, 3 and 5, the last is GRAY8, which leaves a count of 2.
        decoder.handle_frame(*f, i % 2 == 0, sink);
    }
    EXPECT_EQ(log.lines(kDecoder), (std::vector<std::string>{
                                       "FFmpeg verified frame pixel format: YUV420P (code=0, is_hw=false)",
                                       "FFmpeg verified frame pixel format: NV12 (code=23, is_hw=false)",
                                       "FFmpeg verified frame pixel format: YUV420P (code=0, is_hw=false)",
                                       fmt::format("FFmpeg verified frame pixel format: Unknown/Other (code={}, "
                                                   "is_hw=false)",
                                                   static_cast<int>(AV_PIX_FMT_GRAY8)),
                                   }));
    EXPECT_EQ(harness_.counter(), 2u) << "the frames not discarded, but for the one the presenter cannot read";
}

TEST_F(DecoderTest, HardwareFrameThatCannotBeDownloadedIsSkipped) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    auto surface = frame_of(AV_PIX_FMT_D3D11);
    auto software = frame_of(AV_PIX_FMT_NV12);
    StderrLines log;
    auto sink = harness_.sink();
    // The surface has no hardware frames context, so av_hwframe_transfer_data fails with EINVAL.
    // The frame is still recorded as a hardware one, although nothing is presented.
    decoder.handle_frame(*surface, false, sink);
    EXPECT_TRUE(decoder.last_frame_was_hardware());
    decoder.handle_frame(*software, false, sink);
    EXPECT_FALSE(decoder.last_frame_was_hardware());
    EXPECT_EQ(log.lines(kDecoder),
              (std::vector<std::string>{
                  fmt::format("FFmpeg verified frame pixel format: D3D11 (Direct3D 11 Surface) (code={}, is_hw=true)",
                              static_cast<int>(AV_PIX_FMT_D3D11)),
                  fmt::format("av_hwframe_transfer_data failed with code {}; skipping hardware frame",
                              AVERROR(EINVAL)),
                  "FFmpeg verified frame pixel format: NV12 (code=23, is_hw=false)",
              }));
    // Only the NV12 frame was presented: a failed download costs that one frame and does not stop
    // the next.
    EXPECT_EQ(harness_.counter(), 1u);
    EXPECT_TRUE(harness_.latest());
}

TEST_F(DecoderTest, ZeroCopySwitchHandsHardwareFramesOnUndownloaded) {
    auto decoder = make_decoder(AV_CODEC_ID_H264);
    decoder.set_zero_copy(true);
    auto slot = std::make_shared<Mutexed<std::shared_ptr<HwFrameRef>>>();
    auto gpu = std::make_shared<GpuSurfaceSink>(slot, nullptr, nullptr, nullptr, 0);
    AvFramePtr surface(av_frame_alloc());
    surface->format = AV_PIX_FMT_D3D11;
    surface->width = 8;
    surface->height = 8;
    // The frame carries a small reference-counted buffer in place of a real texture. That is
    // enough here, because the surface is only handed on and its contents are not read.
    surface->buf[0] = av_buffer_alloc(16);
    surface->data[0] = surface->buf[0]->data;
    StderrLines log;
    auto sink = harness_.sink(gpu);
    decoder.handle_frame(*surface, false, sink);
    const auto lines = log.lines(kDecoder);
    // The one line is the pixel format line. This frame has no hardware frames context either, so
    // a download would have failed and logged a second line.
    EXPECT_EQ(lines.size(), 1u) << "no download was attempted";
    ASSERT_TRUE(*slot->lock());
    EXPECT_EQ(harness_.counter(), 1u);
    // The surface went to the GPU slot and the slot for converted pixels stayed empty, yet the
    // frame is counted as presented.
    EXPECT_FALSE(harness_.latest());
}

// The order of the offer decides between D3D11 and DXVA2, as the first two cases show, and either
// wins over software formats listed before it. VAAPI is chosen in the last case only because it is
// the first entry.
TEST(SelectHwPixelFormat, FirstOfferedSurfaceFormatElseFirstEntry) {
    struct Case {
        std::vector<AVPixelFormat> offered;
        AVPixelFormat chosen;
    };
    const Case cases[] = {
        {{AV_PIX_FMT_D3D11, AV_PIX_FMT_DXVA2_VLD, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_D3D11},
        {{AV_PIX_FMT_DXVA2_VLD, AV_PIX_FMT_D3D11, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_DXVA2_VLD},
        {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_D3D11}, AV_PIX_FMT_D3D11},
        {{AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_NV12},
        {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VAAPI},
    };
    // Each case is copied so that the AV_PIX_FMT_NONE terminator, which ends FFmpeg's format
    // lists, can be appended. The null context shows that the choice rests on the list alone.
    for (auto c : cases) {
        c.offered.push_back(AV_PIX_FMT_NONE);
        EXPECT_EQ(select_hw_pixel_format(nullptr, c.offered.data()), c.chosen);
    }
}

// Formats are given by enumerator, since their numbers can differ between FFmpeg builds. P010LE is
// a real format without a name here, so it gets the same text as the invalid -1.
TEST(PixelFormatLogName, NamesOfTheLinkedBuild) {
    const std::pair<int, const char*> cases[] = {
        {AV_PIX_FMT_YUV420P, "YUV420P"},
        {AV_PIX_FMT_NV12, "NV12"},
        {AV_PIX_FMT_VAAPI, "VAAPI"},
        {AV_PIX_FMT_DXVA2_VLD, "DXVA2_VLD (DirectX Surface)"},
        {AV_PIX_FMT_VIDEOTOOLBOX, "VideoToolbox"},
        {AV_PIX_FMT_D3D11, "D3D11 (Direct3D 11 Surface)"},
        {AV_PIX_FMT_P010LE, "Unknown/Other"},
        {-1, "Unknown/Other"},
    };
    for (auto [format, name] : cases) {
        EXPECT_STREQ(pixel_format_log_name(format), name) << format;
    }
}

}  // namespace
}  // namespace kest

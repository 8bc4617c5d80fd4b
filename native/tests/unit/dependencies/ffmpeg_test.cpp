// The FFmpeg build the library ships with has what the library uses: the
// decoders, parsers, hardware configurations, muxers and resampler.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <gtest/gtest.h>

#include "support/under_wine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_path.h"

namespace kest {
namespace {

// avcodec_free_context takes the address of the pointer and nulls it. Here that is the by-value
// parameter, so the unique_ptr's own copy is untouched. The other deleters that pass an address
// work the same way.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// Closes the file before freeing the context, because avformat_free_context leaves pb open. The
// order matters: after the free, f->pb could no longer be read. pb is null when a test stops
// before avio_open has succeeded.
struct OutputContextDeleter {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

struct BufferDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

// The name goes to the lookup by name and also becomes the test's suffix. The audio flag marks the
// decoders that get a sample rate and channel layout before opening.
struct DecoderCase {
    const char* name;
    AVCodecID id;
    bool audio;
};

// AV1 is listed under its library's name because FFmpeg can hold more than one decoder for that
// id, and a lookup by id would not tell which one was built.
const DecoderCase kDecoders[] = {
    {"h264", AV_CODEC_ID_H264, false}, {"hevc", AV_CODEC_ID_HEVC, false},
    {"libdav1d", AV_CODEC_ID_AV1, false}, {"aac", AV_CODEC_ID_AAC, true},
    {"opus", AV_CODEC_ID_OPUS, true},     {"flac", AV_CODEC_ID_FLAC, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }

class Decoder : public testing::TestWithParam<DecoderCase> {};

TEST_P(Decoder, IsBuiltAndOpens) {
    const DecoderCase& c = GetParam();
    const AVCodec* by_name = avcodec_find_decoder_by_name(c.name);
    ASSERT_NE(by_name, nullptr) << c.name << " decoder missing";
    // Guards against a name that resolves to a decoder for some other codec.
    EXPECT_EQ(by_name->id, c.id);
    // The library looks decoders up by codec id.
    ASSERT_NE(avcodec_find_decoder(c.id), nullptr);

    CodecContextPtr ctx(avcodec_alloc_context3(by_name));
    ASSERT_TRUE(ctx);
    // There is no extradata to describe the sound, so the format is given by hand: 48 kHz and
    // FFmpeg's default layout for two channels, which is stereo.
    if (c.audio) {
        ctx->sample_rate = 48000;
        av_channel_layout_default(&ctx->ch_layout, 2);
    }
    EXPECT_EQ(avcodec_open2(ctx.get(), by_name, nullptr), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Built, Decoder, testing::ValuesIn(kDecoders),
                         [](const auto& info) { return std::string(info.param.name); });

// av_parser_init returns null when no parser is registered for the id, so a null pointer here
// means a parser was left out of the build.
TEST(Parsers, ExistForEveryStreamCodec) {
    for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AV1, AV_CODEC_ID_AAC,
                         AV_CODEC_ID_OPUS, AV_CODEC_ID_FLAC}) {
        std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
        EXPECT_TRUE(parser) << "no parser for " << avcodec_get_name(id);
    }
}

// AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end. The answer concerns what was
// compiled in, not whether the machine has such a device.
bool device_type_built(AVHWDeviceType wanted) {
    for (auto t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t)) {
        if (t == wanted) return true;
    }
    return false;
}

// Walks the decoder's configurations by index until FFmpeg returns null. Device type, pixel format
// and method must match within one entry; a match spread over two entries does not count. methods
// is a bit mask, so it is tested with & rather than compared.
bool decoder_offers(const AVCodec* codec, AVHWDeviceType type, AVPixelFormat format) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (config == nullptr) return false;
        if (config->device_type == type && config->pix_fmt == format &&
            (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
            return true;
        }
    }
}

struct HwCase {
    AVHWDeviceType type;
    AVPixelFormat format;
};

TEST(HardwareDecoding, EveryVideoDecoderOffersTheBuiltDirectXAccelerations) {
    const HwCase cases[] = {{AV_HWDEVICE_TYPE_D3D11VA, AV_PIX_FMT_D3D11},
                            {AV_HWDEVICE_TYPE_DXVA2, AV_PIX_FMT_DXVA2_VLD}};
    // Stays false when neither device type is built, which turns the test into a skip instead of a
    // pass that checked nothing.
    bool any = false;
    for (const HwCase& hw : cases) {
        if (!device_type_built(hw.type)) continue;
        any = true;
        // AV1 acceleration hangs on FFmpeg's own AV1 decoder, not on libdav1d.
        for (const char* name : {"h264", "hevc", "av1"}) {
            const AVCodec* codec = avcodec_find_decoder_by_name(name);
            ASSERT_NE(codec, nullptr) << name;
            EXPECT_TRUE(decoder_offers(codec, hw.type, hw.format))
                << name << " lacks " << av_hwdevice_get_type_name(hw.type);
        }
    }
    if (!any) GTEST_SKIP() << "this FFmpeg has no D3D11VA or DXVA2 (not a Windows build)";
}

TEST(HardwareDecoding, D3D11VADeviceCanBeCreated) {
    if (!device_type_built(AV_HWDEVICE_TYPE_D3D11VA)) {
        GTEST_SKIP() << "this FFmpeg has no D3D11VA (not a Windows build)";
    }
    KEST_SKIP_UNDER_WINE("D3D11VA device creation");
    AVBufferRef* raw = nullptr;
    int err = av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_D3D11VA, nullptr, nullptr, 0);
    // Takes ownership before the checks, so a created device is released whatever they find. If
    // creation failed, raw is still null and the deleter does not run.
    std::unique_ptr<AVBufferRef, BufferDeleter> device(raw);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(device);
}

// The signature is compared at signature_offset. MP4 and MOV files start with a four-byte box
// size, so "ftyp" sits at offset 4; a Matroska file starts with its EBML magic at offset 0.
struct MuxerCase {
    const char* format;
    const char* extension;
    std::vector<std::uint8_t> signature;
    std::size_t signature_offset;
};

void PrintTo(const MuxerCase& c, std::ostream* os) { *os << c.format; }

class Muxer : public testing::TestWithParam<MuxerCase> {
protected:
    // Runs even when an ASSERT left the test early. The test's locals are gone by then, so the
    // output is closed and can be deleted on Windows too. The error_code overload keeps a missing
    // file from throwing.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::filesystem::path path_;
};

// Answers an empty vector if the file can't be opened; the size check in the test then reports it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes an AAC stream of three packets through the file protocol and checks
// the container's signature and that every packet reached the file.
TEST_P(Muxer, WritesAacStreamToFile) {
    const MuxerCase& c = GetParam();
    path_ = test::unique_temp_path(std::string("kest_muxer_test_") + c.format + c.extension);

    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, c.format, path_.string().c_str()), 0);
    OutputContextPtr out(raw);

    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    ASSERT_NE(stream, nullptr);
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = 48000;
    par->frame_size = 1024;
    av_channel_layout_default(&par->ch_layout, 2);
    // AudioSpecificConfig: AAC LC, 48 kHz, two channels.
    const std::array<std::uint8_t, 2> asc = {0x11, 0x90};
    // The context frees extradata with FFmpeg's own allocator, so it has to come from av_malloc's
    // family. The zeroed padding is for readers that run past the end and is not counted in
    // extradata_size, which stays 2.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    ASSERT_NE(par->extradata, nullptr);
    std::copy(asc.begin(), asc.end(), par->extradata);
    par->extradata_size = static_cast<int>(asc.size());
    // This is a request. avformat_write_header may choose another time base, which is why the
    // packets are rescaled to stream->time_base as it stands after the header.
    stream->time_base = AVRational{1, 48000};

    ASSERT_GE(avio_open(&out->pb, path_.string().c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);

    std::vector<std::vector<std::uint8_t>> payloads;
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    ASSERT_TRUE(pkt);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(av_new_packet(pkt.get(), 48), 0);
        for (int b = 0; b < pkt->size; ++b) {
            // The payload is a recognisable pattern, not real AAC. 'K' is 75, so the packets hold
            // 75 to 122, 123 to 170 and 171 to 218: no overlap between packets and no wrap past
            // 255.
            pkt->data[b] = static_cast<std::uint8_t>('K' + i * 48 + b);
        }
        // Copied before writing, because av_interleaved_write_frame takes over the packet's buffer
        // and leaves pkt blank, ready for the next av_new_packet.
        payloads.emplace_back(pkt->data, pkt->data + pkt->size);
        // In samples at 48 kHz with 1024 per frame: the packets start at 0, 1024 and 2048.
        pkt->pts = pkt->dts = i * 1024;
        pkt->duration = 1024;
        pkt->stream_index = stream->index;
        av_packet_rescale_ts(pkt.get(), AVRational{1, 48000}, stream->time_base);
        ASSERT_EQ(av_interleaved_write_frame(out.get(), pkt.get()), 0);
    }
    ASSERT_EQ(av_write_trailer(out.get()), 0);
    // Closes the file, which flushes what avio still buffers. Reading it back earlier could miss
    // the end.
    out.reset();

    const auto bytes = read_file(path_);
    // Must be fatal: the comparison below reads signature.size() bytes from the offset without a
    // bound of its own.
    ASSERT_GE(bytes.size(), c.signature_offset + c.signature.size());
    EXPECT_TRUE(std::equal(c.signature.begin(), c.signature.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(c.signature_offset)));
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), payloads[i].begin(), payloads[i].end()),
                  bytes.end())
            << "packet " << i << " is not in the file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Built, Muxer,
    testing::Values(MuxerCase{"mp4", ".mp4", {'f', 't', 'y', 'p'}, 4},
                    MuxerCase{"mov", ".mov", {'f', 't', 'y', 'p'}, 4},
                    MuxerCase{"matroska", ".mkv", {0x1A, 0x45, 0xDF, 0xA3}, 0}),
    [](const auto& info) { return std::string(info.param.format); });

// Layout and rate are the same on both sides, so the sample format is the sole change. S16 is
// divided by 32768: 16384 gives 0.5, while 32767 gives about 0.99997, hence the tolerance on the
// last value.
TEST(Resampler, ConvertsInterleavedS16ToFloat) {
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    SwrContext* raw = nullptr;
    ASSERT_EQ(swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_S16,
                                  48000, 0, nullptr),
              0);
    std::unique_ptr<SwrContext, SwrDeleter> swr(raw);
    ASSERT_EQ(swr_init(swr.get()), 0);

    const std::array<std::int16_t, 4> in = {16384, -16384, 0, 32767};
    std::array<float, 4> out{};
    // Interleaved audio has one plane, so the address of a single pointer serves as the plane
    // array.
    const auto* in_planes = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* out_planes = reinterpret_cast<std::uint8_t*>(out.data());
    // Counts are per channel: 2 samples of 2 channels fill the 4 array elements. With equal rates
    // nothing is held back, so 2 come out.
    ASSERT_EQ(swr_convert(swr.get(), &out_planes, 2, &in_planes, 2), 2);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], -0.5f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_NEAR(out[3], 1.0f, 1e-4);
}

}  // namespace
}  // namespace kest

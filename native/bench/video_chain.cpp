// Figures for the video path: colour conversion of a 1080p frame against a
// plain copy of the same bytes, and decode + present + deliver against bare
// FFmpeg decoding with the same settings. Prints; never fails on a time.

#include "platform/yuv.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/frame_presenter.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/video_decoder.h"
#include "support/codec_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kRgbaBytes = static_cast<std::size_t>(kWidth) * kHeight * 4;  // 8,294,400

// Best of several rounds, in milliseconds per call: the least disturbed by
// other work on the machine.
double best_ms_per_call(int rounds, int calls, const std::function<void()>& fn) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) fn();
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}

std::vector<std::uint8_t> legal_range_plane(std::size_t size, int lo, int span, int seed) {
    std::vector<std::uint8_t> p(size);
    unsigned state = static_cast<unsigned>(seed);
    for (auto& b : p) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(lo + (state >> 16) % static_cast<unsigned>(span));
    }
    return p;
}

void conversion_figures() {
    const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight;
    const std::size_t chroma = luma / 4;
    const auto y = legal_range_plane(luma, 16, 220, 1);
    const auto u = legal_range_plane(chroma, 16, 225, 2);
    const auto v = legal_range_plane(chroma, 16, 225, 3);
    const auto uv = legal_range_plane(chroma * 2, 16, 225, 4);
    std::vector<std::uint8_t> dst(kRgbaBytes);
    std::vector<std::uint8_t> src_copy(kRgbaBytes, 7);
    const kest::yuv::Destination out{dst.data(), dst.size(), kWidth * 4};

    const std::function<void()> copy = [&] {
        std::memcpy(dst.data(), src_copy.data(), kRgbaBytes);
        asm volatile("" : : "r"(dst.data()) : "memory");
    };
    const std::function<void()> nv12 = [&] {
        (void)kest::yuv::nv12_to_rgba({y.data(), y.size(), kWidth}, {uv.data(), uv.size(), kWidth}, kWidth, kHeight,
                                      out);
    };
    const std::function<void()> i420 = [&] {
        (void)kest::yuv::i420_to_rgba({y.data(), y.size(), kWidth}, {u.data(), u.size(), kWidth / 2},
                                      {v.data(), v.size(), kWidth / 2}, kWidth, kHeight, out);
    };
    // Interleaved rounds, so that a busy moment hurts every side alike.
    double copy_ms = 1e300, nv12_ms = 1e300, i420_ms = 1e300;
    for (int round = 0; round < 9; ++round) {
        copy_ms = std::min(copy_ms, best_ms_per_call(1, 20, copy));
        nv12_ms = std::min(nv12_ms, best_ms_per_call(1, 20, nv12));
        i420_ms = std::min(i420_ms, best_ms_per_call(1, 20, i420));
    }
    fmt::print("1080p RGBA conversion (goal: at most 2.00x the copy)\n");
    fmt::print("  memcpy of {} bytes: {:.3f} ms\n", kRgbaBytes, copy_ms);
    fmt::print("  NV12 -> RGBA:        {:.3f} ms  = {:.2f}x memcpy\n", nv12_ms, nv12_ms / copy_ms);
    fmt::print("  I420 -> RGBA:        {:.3f} ms  = {:.2f}x memcpy\n", i420_ms, i420_ms / copy_ms);
}

kest::AvCodecContextPtr bare_decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    kest::AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
    return ctx;
}

// Seconds for one pass over the stream with plain send/receive.
double bare_pass(const std::vector<kest::test::AccessUnit>& units, std::size_t& frames) {
    auto ctx = bare_decoder();
    kest::AvPacketPtr packet(av_packet_alloc());
    kest::AvFramePtr frame(av_frame_alloc());
    frames = 0;
    const auto start = Clock::now();
    for (const auto& unit : units) {
        av_packet_unref(packet.get());
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) break;
        std::memcpy(packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(ctx.get(), packet.get()) < 0) break;
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) ++frames;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for one pass through decoder, presenter and delivery.
double chain_pass(const std::vector<kest::test::AccessUnit>& units, std::size_t helpers, std::size_t& frames) {
    auto decoder = kest::VideoDecoder::create(AV_CODEC_ID_H264);
    if (!decoder) return 0;
    auto pool = kest::FramePool::create();
    auto dims = kest::make_video_dims();
    auto first = kest::make_first_frame_flag();
    auto slot = std::make_shared<kest::LatestFrameSlot>();
    // As the decode loop sets it up, without a texture to tell.
    auto regulator = kest::VideoRegulator::start(0, 0, true, 8, slot, nullptr, dims, first);
    kest::FrameConverter converter(helpers);
    std::uint64_t counter = 0;
    const auto start = Clock::now();
    for (const auto& unit : units) {
        kest::FrameSink sink{nullptr, counter, dims, first, pool, false, false, *regulator, 0, 0, converter};
        (void)decoder->decode(unit, false, sink);
    }
    frames = counter;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void decode_figures(const char* stream_dir_override) {
    const std::string path = stream_dir_override != nullptr
                                 ? std::string(stream_dir_override) + "/h264_1080p_single_slice.h264"
                                 : kest::test::test_stream_path("h264_1080p_single_slice.h264");
    const auto units = kest::test::split_access_units(kest::test::read_file(path), kest::test::StreamCodec::H264);
    if (units.empty()) {
        fmt::print("decode chain: no stream at {}\n", path);
        return;
    }
    constexpr int kRounds = 7;
    double bare = 1e300, chain = 1e300;
    std::size_t bare_frames = 0, chain_frames = 0;
    // Interleaved rounds, so that a busy moment hurts both sides alike.
    for (int r = 0; r < kRounds; ++r) {
        bare = std::min(bare, bare_pass(units, bare_frames));
        chain = std::min(chain, chain_pass(units, 0, chain_frames));
    }
    const double bare_fps = static_cast<double>(bare_frames) / bare;
    const double chain_fps = static_cast<double>(chain_frames) / chain;
    fmt::print("1080p H.264 single slice, {} access units (goal: chain at least 0.89 of bare decode)\n",
               units.size());
    fmt::print("  bare send/receive:          {} frames, {:.2f} ms/frame, {:.1f} fps\n", bare_frames,
               1000.0 / bare_fps, bare_fps);
    fmt::print("  decode + present + deliver: {} frames, {:.2f} ms/frame, {:.1f} fps\n", chain_frames,
               1000.0 / chain_fps, chain_fps);
    fmt::print("  throughput ratio chain/bare: {:.3f}\n", chain_fps / bare_fps);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    conversion_figures();
    decode_figures(argc > 1 ? argv[1] : nullptr);
    return 0;
}

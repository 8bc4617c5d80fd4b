// Figures for the video path: colour conversion of a 1080p frame against a
// plain copy of the same bytes, on one thread and in row bands on helper
// threads, and decode + present + deliver (without and with the helpers)
// against bare FFmpeg decoding with the same settings. Prints; never fails on
// a time.

#include "bare_decoder.h"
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
#include <fstream>
#include <functional>
#include <string>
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
    // The huge start value loses to the first real measurement, so no separate first-round case is
    // needed; with zero rounds it would be returned as it is.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) fn();
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        // The clock is read only around the whole batch, which spreads its own cost over the
        // calls: 20 calls in 50 ms count as 2.5 ms each.
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}

// The machine's load, for reading the figures (Linux only).
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    // Where the file can't be opened the first extraction already fails, so other systems get the
    // fallback text. The fields stay strings because they are only printed.
    if (!(in >> one >> five >> fifteen)) return "unavailable";
    return one + " " + five + " " + fifteen;
}

// A 1080p frame of legal-range samples that vary, as decoded video does.
kest::AvFramePtr bench_frame(AVPixelFormat format, AVColorSpace colorspace) {
    kest::AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = kWidth;
    f->height = kHeight;
    f->colorspace = colorspace;
    // Format, width and height must be set before this call, which sizes the planes from them.
    // Alignment 0 lets FFmpeg choose, so a line may be longer than its visible samples. On failure
    // the caller gets an empty pointer and skips the case.
    if (av_frame_get_buffer(f.get(), 0) < 0) return {};
    const bool wide = format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_P010LE;
    // P010 keeps its ten bits at the top of each 16-bit word, while YUV420P10LE keeps them at the
    // bottom and needs no shift.
    const int shift = format == AV_PIX_FMT_P010LE ? 6 : 0;
    unsigned state = 1;
    // NV12 and P010 interleave their chroma in plane 1 and leave data[2] null, which ends the loop
    // after two planes.
    for (int plane = 0; plane < 3 && f->data[plane] != nullptr; ++plane) {
        // All the formats used here are 4:2:0, so a chroma plane has half the rows: 540 for 1080.
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        const std::size_t bytes = static_cast<std::size_t>(f->linesize[plane]) * rows;
        for (std::size_t i = 0; i < bytes; i += wide ? 2 : 1) {
            // A linear congruential step from a fixed seed: every run fills a given format with
            // the same samples. Unsigned arithmetic wraps, so the overflow is well defined.
            state = state * 1103515245u + 12345u;
            // The higher bits are used because the low ones of such a generator repeat after short
            // periods. The remainder is 0 to 219, which gives samples from 16 to 235.
            const unsigned value = 16 + (state >> 16) % 220;
            if (wide) {
                // Times 4 takes the 8-bit level to ten bits: 235 becomes 940, and 60160 after the
                // P010 shift, which still fits 16 bits.
                const auto v = static_cast<std::uint16_t>((value * 4) << shift);
                std::memcpy(f->data[plane] + i, &v, 2);
            } else {
                f->data[plane][i] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return f;
}

// Measures each pixel format with both converters and keeps the lowest time per side. Rows are
// printed only after the last case, so that every ratio divides by the same final copy time.
void conversion_figures() {
    struct Case {
        const char* name;
        AVPixelFormat format;
        AVColorSpace colorspace;
    };
    const Case cases[] = {
        {"NV12 BT.601 (untagged)", AV_PIX_FMT_NV12, AVCOL_SPC_UNSPECIFIED},
        {"I420 BT.601 (untagged)", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
        {"I420 BT.709", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709},
        {"I010 BT.2020 (10-bit)", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL},
        {"P010 BT.709 (10-bit)", AV_PIX_FMT_P010LE, AVCOL_SPC_BT709},
    };
    constexpr std::size_t kHelpers = 3;
    kest::FrameConverter single(0);
    kest::FrameConverter banded(kHelpers);
    std::vector<std::uint8_t> dst(kRgbaBytes);
    // Filling both vectors here touches their memory before any timing starts, so first-use page
    // faults don't count against the copy.
    std::vector<std::uint8_t> src_copy(kRgbaBytes, 7);
    const std::function<void()> copy = [&] {
        std::memcpy(dst.data(), src_copy.data(), kRgbaBytes);
        // Tells the compiler that the bytes behind dst may be read, so it can't drop a copy whose
        // result is otherwise unused.
        asm volatile("" : : "r"(dst.data()) : "memory");
    };
    struct Figures {
        const char* name;
        double one_ms = 1e300;
        double banded_ms = 1e300;
    };
    std::vector<Figures> figures;
    double copy_ms = 1e300;
    const std::string load_before = load_average();
    for (const auto& c : cases) {
        const auto frame = bench_frame(c.format, c.colorspace);
        if (frame == nullptr) continue;
        // The converter is looked up once, outside the timed lambdas, so the figures cover the
        // conversion alone.
        const kest::yuv::Converter* one = single.converter_for(*frame, false);
        const kest::yuv::Converter* bands = banded.converter_for(*frame, false);
        if (one == nullptr || bands == nullptr) continue;
        const std::function<void()> convert_one = [&] { (void)single.convert(*one, *frame, dst); };
        const std::function<void()> convert_banded = [&] { (void)banded.convert(*bands, *frame, dst); };
        Figures f{c.name};
        // Interleaved rounds, so that a busy moment hurts every side alike.
        for (int round = 0; round < 15; ++round) {
            // One batch of 20 calls per side and round; the minimum over the 15 rounds is taken
            // here rather than inside the helper. The copy time also carries over from one format
            // to the next.
            copy_ms = std::min(copy_ms, best_ms_per_call(1, 20, copy));
            f.one_ms = std::min(f.one_ms, best_ms_per_call(1, 20, convert_one));
            f.banded_ms = std::min(f.banded_ms, best_ms_per_call(1, 20, convert_banded));
        }
        figures.push_back(f);
    }
    fmt::print("1080p RGBA conversion (goal: at most 2.00x the copy); load average {} before, {} after\n",
               load_before, load_average());
    fmt::print("  memcpy of {} bytes: {:.3f} ms\n", kRgbaBytes, copy_ms);
    fmt::print("  {:<24} {:>24} {:>28}\n", "", "one thread",
               fmt::format("{} bands ({} helpers)", banded.helpers() + 1, banded.helpers()));
    for (const auto& f : figures) {
        // A conversion of 1.5 ms against a copy of 0.75 ms prints as 2.00x, just within the goal.
        // The goal is only printed, never checked.
        fmt::print("  {:<24} {:>8.3f} ms = {:>5.2f}x memcpy {:>12.3f} ms = {:>5.2f}x memcpy\n", f.name, f.one_ms,
                   f.one_ms / copy_ms, f.banded_ms, f.banded_ms / copy_ms);
    }
}

// Seconds for one pass over the stream with plain send/receive.
double bare_pass(const std::vector<kest::test::AccessUnit>& units, std::size_t& frames) {
    auto ctx = kest::bench::open_bare_decoder(AV_CODEC_ID_H264);
    kest::AvPacketPtr packet(av_packet_alloc());
    kest::AvFramePtr frame(av_frame_alloc());
    frames = 0;
    const auto start = Clock::now();
    for (const auto& unit : units) {
        av_packet_unref(packet.get());
        // Allocates a fresh buffer with the zeroed padding FFmpeg decoders require after the data,
        // which the unit's own vector doesn't promise. The unref above must come first, since this
        // call overwrites the packet's fields without releasing the old buffer.
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) break;
        std::memcpy(packet->data, unit.data(), unit.size());
        // The loop below takes out every ready frame before the next send, so the decoder has room
        // for new input. No end-of-stream packet follows, so frames still held back at the end are
        // not counted.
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
    kest::FrameInFlight in_flight;
    kest::FrameConverter converter(helpers);
    std::uint64_t counter = 0;
    const auto start = Clock::now();
    for (const auto& unit : units) {
        // The sink is rebuilt for each unit; what must last from one unit to the next, such as the
        // counter and the frame in flight, lives in the locals above.
        kest::FrameSink sink{nullptr, counter, dims, first, pool, false, false, *regulator, 0, 0, converter, in_flight};
        (void)decoder->decode(unit, false, sink);
    }
    // Comes before the counter is read and the clock stopped, so any work it completes falls
    // within the measured time.
    converter.finish();
    frames = counter;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compares three ways through the same stream: bare decoding, the chain without helpers and the
// chain with them. The optional argument replaces the directory, while the file name stays fixed.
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
    constexpr std::size_t kHelpers = 3;
    double bare = 1e300, serial = 1e300, banded = 1e300;
    // Each pass overwrites its count, so these hold the last round's frames while the times are
    // the best of all rounds. Dividing one by the other relies on every pass yielding the same
    // number of frames.
    std::size_t bare_frames = 0, serial_frames = 0, banded_frames = 0;
    // Interleaved rounds, so that a busy moment hurts every side alike.
    for (int r = 0; r < kRounds; ++r) {
        bare = std::min(bare, bare_pass(units, bare_frames));
        serial = std::min(serial, chain_pass(units, 0, serial_frames));
        banded = std::min(banded, chain_pass(units, kHelpers, banded_frames));
    }
    // For example, 300 frames in 2 s give 150 fps, or 6.67 ms per frame. A chain at 120 fps would
    // then show a ratio of 0.800; below 1 means slower than bare decoding.
    const double bare_fps = static_cast<double>(bare_frames) / bare;
    const double serial_fps = static_cast<double>(serial_frames) / serial;
    const double banded_fps = static_cast<double>(banded_frames) / banded;
    fmt::print("1080p H.264 single slice, {} access units; load average {}\n", units.size(), load_average());
    fmt::print("  bare send/receive:                      {} frames, {:.2f} ms/frame, {:.1f} fps\n", bare_frames,
               1000.0 / bare_fps, bare_fps);
    fmt::print("  decode + present + deliver, one thread: {} frames, {:.2f} ms/frame, {:.1f} fps, ratio {:.3f}\n",
               serial_frames, 1000.0 / serial_fps, serial_fps, serial_fps / bare_fps);
    fmt::print("  decode + present + deliver, {} helpers:  {} frames, {:.2f} ms/frame, {:.1f} fps, ratio {:.3f}\n",
               kHelpers, banded_frames, 1000.0 / banded_fps, banded_fps, banded_fps / bare_fps);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any decoder is opened, so that FFmpeg's messages don't mix with the printed
    // figures.
    av_log_set_level(AV_LOG_QUIET);
    conversion_figures();
    // An optional first argument names the directory holding the stream; without it the test
    // stream path is used. A missing stream only prints a message, and the exit code stays 0.
    decode_figures(argc > 1 ? argv[1] : nullptr);
    return 0;
}

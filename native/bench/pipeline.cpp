// The whole receive path against bare decoding, on device-sized streams
// (1080p60, 600 frames): a device socket on loopback, the video demuxer, the
// decode loop and the texture's notice to the fake engine, fed in closed loop
// (one packet written, then wait until the engine is told of its frame).
// Interleaved with it in the same run: bare FFmpeg decoding with the
// library's options (back to back, and once more with the thread idle after
// each packet, as the pipeline's decode thread is between frames), and the
// ffmpeg command line converting to RGBA. Then
// heap allocations per video frame, audio packet and control message in
// steady state, counted by this program's own allocator hooks.
//
// Usage: bench_pipeline [rounds] [streams-dir]. Prints figures; never fails
// on a time.

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bare_decoder.h"
#include "platform/socket.h"
#include "scrcpy/audio/scrcpy_audio_player.h"
#include "scrcpy/control/control_channel.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/texture_registration.h"
#include "scrcpy/video/video_decode_loop.h"
#include "support/codec_streams.h"
#include "support/device_streams.h"
#include "support/engine_fakes.h"
#include "support/fake_audio_output.h"
#include "support/fake_device_server.h"

extern "C" {
#include <libavutil/log.h>
}

#ifndef KEST_DEVICE_STREAMS_DIR
#define KEST_DEVICE_STREAMS_DIR "device-streams"
#endif

// ---------------------------------------------------------------------------
// Allocation hooks. While counting is on, every operator new and every
// malloc-family call is counted, except those made from the engine fakes'
// code (the host's, not ours) and those on threads of this harness. C
// allocations are counted apart: FFmpeg's decoders allocate on their own,
// and the bare decode pass shows how much.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace hook {

struct Range {
    std::uintptr_t lo = 0, hi = 0;
};

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> cxx{0};
std::atomic<std::uint64_t> c{0};
Range excluded[2];
std::atomic<int> trace_budget{0};
thread_local int inside_new = 0;
thread_local bool harness_thread = false;

bool from_excluded(const void* caller) {
    const auto a = reinterpret_cast<std::uintptr_t>(caller);
    for (const auto& r : excluded) {
        if (a >= r.lo && a < r.hi) return true;
    }
    return false;
}

// A backtrace of the first few counted allocations, for finding them.
void trace() {
    if (trace_budget.load(std::memory_order_relaxed) <= 0) return;
    if (trace_budget.fetch_sub(1) <= 0) return;
    void* frames[24];
    const int n = backtrace(frames, 24);
    static const char kRule[] = "---- counted allocation\n";
    (void)!write(2, kRule, sizeof kRule - 1);
    backtrace_symbols_fd(frames, n, 2);
}

void count_cxx(const void* caller) {
    if (!counting.load(std::memory_order_relaxed) || harness_thread || from_excluded(caller)) return;
    cxx.fetch_add(1, std::memory_order_relaxed);
    ++inside_new;
    trace();
    --inside_new;
}

void count_c(const void* caller) {
    if (!counting.load(std::memory_order_relaxed) || harness_thread || inside_new > 0 || from_excluded(caller)) return;
    c.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t n, const void* caller) {
    count_cxx(caller);
    ++inside_new;
    void* p = __libc_malloc(n == 0 ? 1 : n);
    --inside_new;
    return p;
}

void* allocate_aligned(std::size_t n, std::size_t align, const void* caller) {
    count_cxx(caller);
    ++inside_new;
    void* p = __libc_memalign(align, n == 0 ? 1 : n);
    --inside_new;
    return p;
}

// The address range of the loaded module holding `symbol`.
Range module_of(const void* symbol) {
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0) return {};
    struct Search {
        std::uintptr_t base;
        Range found;
    } search{reinterpret_cast<std::uintptr_t>(info.dli_fbase), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* m, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (m->dlpi_addr != s->base) return 0;
            s->found.lo = ~std::uintptr_t{0};
            for (int i = 0; i < m->dlpi_phnum; ++i) {
                if (m->dlpi_phdr[i].p_type != PT_LOAD) continue;
                const std::uintptr_t lo = m->dlpi_addr + m->dlpi_phdr[i].p_vaddr;
                s->found.lo = std::min(s->found.lo, lo);
                s->found.hi = std::max(s->found.hi, lo + m->dlpi_phdr[i].p_memsz);
            }
            return 1;
        },
        &search);
    return search.found;
}

struct Counts {
    std::uint64_t cxx = 0, c = 0;
};

Counts start() {
    counting.store(true);
    return {cxx.load(), c.load()};
}

Counts stop(Counts from) {
    counting.store(false);
    return {cxx.load() - from.cxx, c.load() - from.c};
}

}  // namespace hook

void* operator new(std::size_t n) {
    if (void* p = hook::allocate(n, __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = hook::allocate(n, __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return hook::allocate(n, __builtin_return_address(0));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return hook::allocate(n, __builtin_return_address(0));
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = hook::allocate_aligned(n, static_cast<std::size_t>(a), __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = hook::allocate_aligned(n, static_cast<std::size_t>(a), __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

extern "C" {
void* malloc(std::size_t n) noexcept {
    hook::count_c(__builtin_return_address(0));
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    hook::count_c(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
    hook::count_c(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    hook::count_c(__builtin_return_address(0));
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    hook::count_c(__builtin_return_address(0));
    return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
    hook::count_c(__builtin_return_address(0));
    return __libc_memalign(align, n);
}
void free(void* p) noexcept { __libc_free(p); }
}

// ---------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kest::test::AccessUnit;
using kest::test::StreamCodec;
using kest::testing::EngineFakes;

// Frames before allocations are counted: the pools, queues and the decoder
// fill up first.
constexpr std::size_t kWarmUpFrames = 60;
// Longest wait for one frame's notice before the pass gives up on it.
constexpr auto kFrameWait = 2s;

struct StreamCase {
    const char* label;
    const char* file;
    StreamCodec split;
    kest::CodecId device_codec;
    const char* ffmpeg_format;
};

constexpr StreamCase kCases[] = {
    {"H.264 single slice", "h264_1080p60_single_slice.h264", StreamCodec::H264, kest::codec_id::kH264, "h264"},
    {"H.264 4 slices", "h264_1080p60_4_slices.h264", StreamCodec::H264, kest::codec_id::kH264, "h264"},
    {"H.265", "h265_1080p60.h265", StreamCodec::H265, kest::codec_id::kH265, "hevc"},
    {"AV1", "av1_1080p60.obu", StreamCodec::AV1, kest::codec_id::kAv1, "obu"},
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

std::string load_average() {
    std::string text;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buffer[128] = {};
        if (std::fgets(buffer, sizeof buffer, f)) text = buffer;
        std::fclose(f);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

struct Pass {
    double seconds = 0;
    std::size_t frames = 0;
    std::vector<double> latency_ms;         // per frame: until its pixels can be pulled
    std::vector<double> notice_latency_ms;  // pipeline only: until the engine is told
    hook::Counts allocations;        // over the frames after the warm-up
    std::size_t counted_frames = 0;
};

// Idle time between packets in the second bare pass: long enough for the
// decoding thread's core to go idle, as the pipeline's does between frames.
constexpr auto kIdleBetweenPackets = 1ms;

// Bare FFmpeg decoding with the options the library's decoder uses in
// software: one packet in, its frame out, nothing else. With `idle`, the
// thread sleeps that long after each packet, and the pass's time counts only
// the decoding.
Pass bare_pass(const std::vector<AccessUnit>& units, AVCodecID codec_id,
               std::chrono::microseconds idle = std::chrono::microseconds{0}) {
    Pass pass;
    auto ctx = kest::bench::open_bare_decoder(codec_id);
    if (!ctx) return pass;
    kest::AvPacketPtr packet(av_packet_alloc());
    kest::AvFramePtr frame(av_frame_alloc());
    pass.latency_ms.reserve(units.size());
    hook::Counts from{};
    const auto start = Clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i == kWarmUpFrames) from = hook::start();
        const auto& unit = units[i];
        const auto t0 = Clock::now();
        av_packet_unref(packet.get());
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) break;
        std::memcpy(packet->data, unit.data(), unit.size());
        // Only what the decoder allocates counts here.
        hook::harness_thread = false;
        const bool sent = avcodec_send_packet(ctx.get(), packet.get()) >= 0;
        while (sent && avcodec_receive_frame(ctx.get(), frame.get()) == 0) ++pass.frames;
        hook::harness_thread = true;
        if (!sent) break;
        pass.latency_ms.push_back(ms_since(t0));
        if (idle.count() > 0) std::this_thread::sleep_for(idle);
    }
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (idle.count() > 0) {
        double busy_ms = 0;
        for (const double ms : pass.latency_ms) busy_ms += ms;
        pass.seconds = busy_ms / 1000;
    }
    pass.allocations = hook::stop(from);
    pass.counted_frames = units.size() > kWarmUpFrames ? units.size() - kWarmUpFrames : 0;
    return pass;
}

// A device socket pair on loopback: the library's end and the device's.
struct SocketPair {
    kest::platform::TcpStream library;
    kest::platform::TcpStream device;
};

std::optional<SocketPair> device_sockets() {
    auto [library, device] = kest::test::loopback_pair();
    if (!library.is_open() || !device.is_open()) return std::nullopt;
    (void)device.set_nodelay(true);
    return SocketPair{std::move(library), std::move(device)};
}

// Builds the packet's wire bytes into `wire` (its capacity reserved once).
void wire_packet(std::vector<std::uint8_t>& wire, std::uint64_t first_field, std::span<const std::uint8_t> payload) {
    wire.clear();
    for (int i = 7; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(first_field >> (8 * i)));
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    wire.insert(wire.end(), payload.begin(), payload.end());
}

std::int64_t engine_marks(EngineFakes& fakes) { return fakes.count(FAKE_ENGINE_CALL_MARK); }

const void* latest_frame_in(kest::LatestFrameSlot& slot) {
    auto latest = slot.lock();
    return latest->has_value() ? (*latest)->pixels.get() : nullptr;
}

// Waits for the next frame: first in the slot (from then on the engine's
// next pull gets it), then for the engine to be told of `target` frames in
// all. The times since `t0`, in milliseconds; false on time-out.
bool wait_for_frame(EngineFakes& fakes, kest::LatestFrameSlot& slot, const void*& shown, std::int64_t target,
                    Clock::time_point t0, double& in_slot_ms, double& told_ms) {
    const auto limit = Clock::now() + kFrameWait;
    bool in_slot = false;
    while (true) {
        if (!in_slot) {
            if (const void* frame = latest_frame_in(slot); frame != shown) {
                shown = frame;
                in_slot = true;
                in_slot_ms = ms_since(t0);
            }
        }
        if (in_slot && engine_marks(fakes) >= target) break;
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(20us);
    }
    told_ms = ms_since(t0);
    return true;
}

// The library's receive path in closed loop: write one packet, wait until
// the engine hears of its frame; latency from the last byte written.
Pass chain_pass(const std::vector<AccessUnit>& units, kest::CodecId codec, EngineFakes& fakes) {
    Pass pass;
    auto sockets = device_sockets();
    if (!sockets) return pass;
    kest::test::Bytes head;
    kest::test::append_u32(head, codec);
    kest::test::append_u32(head, 1920);
    kest::test::append_u32(head, 1080);
    if (!sockets->device.write_all(head)) return pass;

    auto running = kest::make_running_flag();
    auto dims = kest::make_video_dims();
    auto demuxer = kest::video_demuxer_start(std::move(sockets->library), running, dims);
    if (!demuxer) return pass;
    auto slot = std::make_shared<kest::LatestFrameSlot>();
    auto registered =
        kest::register_texture_on_main_thread(EngineFakes::kEngineHandle, std::make_shared<kest::LatestFrameProvider>(slot));
    if (!registered) return pass;
    auto first = kest::make_first_frame_flag();
    auto decode = kest::NamedThread::spawn(
        "scrcpy-video-decode", [&, texture = std::move(registered->second)]() mutable {
            (void)kest::run_video_decode_loop(codec, std::move(demuxer->packets), running, slot, std::move(texture),
                                              dims, first, kest::RecorderSlot{}, nullptr);
        });
    if (!decode) return pass;

    std::size_t largest = 0;
    for (const auto& unit : units) largest = std::max(largest, unit.size());
    std::vector<std::uint8_t> wire;
    wire.reserve(largest + 12);
    pass.latency_ms.reserve(units.size());
    pass.notice_latency_ms.reserve(units.size());
    const void* shown = latest_frame_in(*slot);
    const std::int64_t marks_before = engine_marks(fakes);
    hook::Counts from{};
    const auto start = Clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i == kWarmUpFrames) from = hook::start();
        const std::uint64_t pts = i * 16'667;
        wire_packet(wire, pts | (i == 0 ? (std::uint64_t{1} << 62) : 0), units[i]);
        if (!sockets->device.write_all(wire)) break;
        const auto t0 = Clock::now();
        double in_slot_ms = 0, told_ms = 0;
        if (!wait_for_frame(fakes, *slot, shown, marks_before + static_cast<std::int64_t>(i) + 1, t0, in_slot_ms,
                            told_ms)) {
            break;
        }
        pass.latency_ms.push_back(in_slot_ms);
        pass.notice_latency_ms.push_back(told_ms);
        ++pass.frames;
    }
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pass.allocations = hook::stop(from);
    pass.counted_frames = pass.frames > kWarmUpFrames ? pass.frames - kWarmUpFrames : 0;

    running->store(false);
    sockets->device.close();
    decode->join();
    demuxer->thread.join();
    return pass;
}

// Wall-clock seconds of the ffmpeg command line decoding to RGBA.
double ffmpeg_pass(const std::string& path, const char* format) {
    const std::string command = fmt::format(
        "ffmpeg -hide_banner -loglevel error -nostdin -flags low_delay -thread_type slice -f {} -i '{}' "
        "-pix_fmt rgba -f null - </dev/null",
        format, path);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double fps(const Pass& pass) { return pass.seconds > 0 ? static_cast<double>(pass.frames) / pass.seconds : 0; }

double per_frame(std::uint64_t count, std::size_t frames) {
    return frames ? static_cast<double>(count) / static_cast<double>(frames) : 0;
}

void video_figures(const std::string& dir, int rounds, EngineFakes& fakes) {
    fmt::print("Video, 1920x1080 at 60 fps, closed loop, median of {} interleaved rounds\n", rounds);
    fmt::print("(goals: pipeline/bare >= 0.95, pipeline/ffmpeg-rgba >= 1.15, latency p50 within 0.5 ms of bare,\n"
               " 0 allocations per frame by the library)\n");
    for (const auto& stream : kCases) {
        const std::string path = dir + "/" + stream.file;
        const auto units = kest::test::split_access_units(kest::test::read_file(path), stream.split);
        if (units.empty()) {
            fmt::print("{}: no stream at {}\n", stream.label, path);
            continue;
        }
        const AVCodecID av_codec = kest::ffmpeg_decoder_for(stream.device_codec);
        std::vector<double> bare_fps, chain_fps, ffmpeg_fps, bare_lat, chain_lat, notice_lat, idle_fps, idle_lat;
        std::uint64_t chain_cxx = 0, chain_c = 0, bare_c = 0;
        std::size_t chain_counted = 0, bare_counted = 0;
        std::size_t chain_frames = 0;
        for (int round = 0; round < rounds; ++round) {
            // The order turns each round, so that no side always runs first.
            for (int step = 0; step < 4; ++step) {
                switch ((round + step) % 4) {
                    case 0: {
                        const Pass bare = bare_pass(units, av_codec);
                        bare_fps.push_back(fps(bare));
                        bare_lat.insert(bare_lat.end(), bare.latency_ms.begin(), bare.latency_ms.end());
                        bare_c += bare.allocations.c;
                        bare_counted += bare.counted_frames;
                        break;
                    }
                    case 1: {
                        const Pass chain = chain_pass(units, stream.device_codec, fakes);
                        chain_fps.push_back(fps(chain));
                        chain_lat.insert(chain_lat.end(), chain.latency_ms.begin(), chain.latency_ms.end());
                        notice_lat.insert(notice_lat.end(), chain.notice_latency_ms.begin(),
                                          chain.notice_latency_ms.end());
                        chain_cxx += chain.allocations.cxx;
                        chain_c += chain.allocations.c;
                        chain_counted += chain.counted_frames;
                        chain_frames = chain.frames;
                        break;
                    }
                    case 2: {
                        const Pass idle = bare_pass(units, av_codec, kIdleBetweenPackets);
                        idle_fps.push_back(fps(idle));
                        idle_lat.insert(idle_lat.end(), idle.latency_ms.begin(), idle.latency_ms.end());
                        break;
                    }
                    default: {
                        const double seconds = ffmpeg_pass(path, stream.ffmpeg_format);
                        ffmpeg_fps.push_back(seconds > 0 ? static_cast<double>(units.size()) / seconds : 0);
                    }
                }
            }
        }
        const double bare = median(bare_fps), chain = median(chain_fps), ffmpeg = median(ffmpeg_fps);
        fmt::print("{} ({} access units, pipeline showed {} per pass)\n", stream.label, units.size(), chain_frames);
        fmt::print("  fps: bare decode {:.1f}, pipeline {:.1f}, ffmpeg -> rgba {:.1f}\n", bare, chain, ffmpeg);
        fmt::print("  ratio pipeline/bare {:.3f}, pipeline/ffmpeg-rgba {:.3f}\n", bare > 0 ? chain / bare : 0,
                   ffmpeg > 0 ? chain / ffmpeg : 0);
        fmt::print("  latency p50/p99 ms from the packet's last byte: pixels pullable {:.2f} / {:.2f}, engine told "
                   "{:.2f} / {:.2f}; bare decode {:.2f} / {:.2f}\n",
                   percentile(chain_lat, 0.5), percentile(chain_lat, 0.99), percentile(notice_lat, 0.5),
                   percentile(notice_lat, 0.99), percentile(bare_lat, 0.5), percentile(bare_lat, 0.99));
        // Not a goal: how much of the gap is the decoding thread waking up.
        const double idle_bare = median(idle_fps);
        fmt::print("  bare decode with {} ms idle after each packet: {:.1f} fps of decoding, latency p50/p99 {:.2f} / "
                   "{:.2f}; pipeline against it {:.3f}\n",
                   std::chrono::duration<double, std::milli>(kIdleBetweenPackets).count(), idle_bare,
                   percentile(idle_lat, 0.5), percentile(idle_lat, 0.99), idle_bare > 0 ? chain / idle_bare : 0);
        const double decoder_c = per_frame(bare_c, bare_counted);
        fmt::print("  allocations per frame: library C++ {:.2f}; C (FFmpeg's included) {:.2f}, against the "
                   "decoder's own in bare decoding {:.2f}\n",
                   per_frame(chain_cxx, chain_counted), per_frame(chain_c, chain_counted), decoder_c);
        std::fflush(stdout);
    }
}

// Audio: Opus packets through the audio demuxer, decode and ring into an
// output that nobody drains (the ring trims), counted per packet.
void audio_figures(const std::string& dir) {
    auto clip = kest::test::read_audio_packets(dir + "/opus_48k_stereo_10s.mka");
    if (!clip || clip->packets.size() <= kWarmUpFrames) {
        fmt::print("Audio: no Opus clip in {}\n", dir);
        return;
    }
    auto sockets = device_sockets();
    if (!sockets) return;
    auto host = std::make_shared<kest::testing::FakeAudioHost>();
    kest::test::Bytes head;
    kest::test::append_u32(head, kest::codec_id::kOpus);
    std::vector<std::uint8_t> wire;
    wire.reserve(8192);
    wire_packet(wire, std::uint64_t{1} << 63, clip->config);
    head.insert(head.end(), wire.begin(), wire.end());
    if (!sockets->device.write_all(head)) return;
    auto player = kest::ScrcpyAudioPlayer::start(std::move(sockets->library), kest::create_volume(),
                                                 kest::make_recorder_slot(), host);
    if (!player) return;
    hook::Counts from{};
    std::size_t counted = 0;
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
        if (i == kWarmUpFrames) from = hook::start();
        if (i >= kWarmUpFrames) ++counted;
        wire_packet(wire, static_cast<std::uint64_t>(clip->pts_us[i]), clip->packets[i]);
        if (!sockets->device.write_all(wire)) break;
        // Near the device's pace, so that packets are handled one by one.
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto counts = hook::stop(from);
    sockets->device.close();
    player->stop();
    fmt::print("Audio, Opus 48 kHz stereo, {} packets counted: allocations per packet C++ {:.2f}, C {:.2f}\n",
               counted, per_frame(counts.cxx, counted), per_frame(counts.c, counted));
}

// Control: touch, key, text and scroll messages through the control channel
// to a device that reads them.
void control_figures() {
    auto sockets = device_sockets();
    if (!sockets) return;
    auto running = kest::make_running_flag();
    auto channel = kest::control::ControlChannel::open("bench", running, std::move(sockets->library));
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        hook::harness_thread = true;
        std::vector<std::uint8_t> sink(65536);
        (void)sockets->device.set_read_timeout(100ms);
        while (reading.load()) (void)sockets->device.read(sink);
    });
    constexpr int kMessages = 4000;
    constexpr int kWarmUp = 200;
    hook::Counts from{};
    // This thread is the host's caller here: what it allocates counts.
    hook::harness_thread = false;
    for (int i = 0; i < kMessages; ++i) {
        if (i == kWarmUp) from = hook::start();
        using namespace kest::control;
        switch (i % 4) {
            case 0:
                (void)channel.send_control(encode_inject_touch(0, -1, i % 1920, i % 1080, 1920, 1080, 1.0f, 1, 1));
                break;
            case 1: (void)channel.send_control(encode_inject_keycode(0, 3, 0, 0)); break;
            case 2: (void)channel.send_control(encode_inject_text("hello")); break;
            default: (void)channel.send_control(encode_inject_scroll(10, 20, 1920, 1080, 0.0f, 16.0f, 0)); break;
        }
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto counts = hook::stop(from);
    hook::harness_thread = true;
    running->store(false);
    channel.stop();
    reading.store(false);
    reader.join();
    const int counted = kMessages - kWarmUp;
    fmt::print("Control, touch/key/text/scroll through the channel, {} messages counted: allocations per message "
               "C++ {:.2f}, C {:.2f}\n",
               counted, per_frame(counts.cxx, counted), per_frame(counts.c, counted));
}

}  // namespace

int main(int argc, char** argv) {
    hook::harness_thread = true;
    (void)prctl(PR_SET_TIMERSLACK, 1000UL);
    av_log_set_level(AV_LOG_QUIET);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string dir = argc > 2 ? argv[2] : KEST_DEVICE_STREAMS_DIR;
    auto& fakes = EngineFakes::get();
    hook::excluded[0] = hook::module_of(reinterpret_cast<const void*>(fakes.count));
    hook::excluded[1] = hook::module_of(reinterpret_cast<const void*>(fakes.add_engine));
    if (const char* trace = std::getenv("KEST_BENCH_TRACE_ALLOCATIONS")) {
        void* warm[1];
        (void)backtrace(warm, 1);  // loads the unwinder before it is needed
        hook::trace_budget.store(std::atoi(trace));
    }
    fmt::print("load average before: {}\n", load_average());
    video_figures(dir, rounds, fakes);
    audio_figures(dir);
    control_figures();
    fmt::print("load average after: {}\n", load_average());
    return 0;
}

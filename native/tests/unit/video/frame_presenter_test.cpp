/*
 * Checks what present_frame does with each kind of frame: drop it, convert it into a pooled buffer
 * and deliver it, use the fallback for a planar frame the converter refuses, or put a Direct3D 11
 * surface into a GPU slot unconverted. The harness hands out the sinks and outlives them, so state
 * such as the frame counter and the latest picture is read from it after the call. Log lines are
 * captured from the point where a StderrLines object is created, so its place in a test decides
 * which messages count. The zero-copy tests swap the engine for plain functions that record into
 * one global, which the fixture clears before each test.
 */
#include "scrcpy/video/frame_presenter.h"

#include "log_capture.h"
#include "present_harness.h"
#include "scrcpy/video/bt601_fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kest {
namespace {

using test::PresentHarness;
using test::StderrLines;

// Expected log lines are written without this prefix.
const std::string kVideo = "[Kest-Video] ";

// A frame in system memory of one flat colour.
AvFramePtr flat_frame(AVPixelFormat format, int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // Handles NV12 and three-plane 4:2:0 with 8-bit samples only, as the other branch writes
    // data[1] and data[2] without looking at the format. Whole lines are filled, padding included.
    AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const int chroma_rows = (height + 1) / 2;
    std::memset(f->data[0], y, static_cast<std::size_t>(f->linesize[0]) * height);
    // NV12 interleaves U and V in one plane, so a line holds linesize / 2 pairs and cannot be
    // filled with a single memset.
    if (format == AV_PIX_FMT_NV12) {
        for (int r = 0; r < chroma_rows; ++r)
            for (int c = 0; c < f->linesize[1] / 2; ++c) {
                f->data[1][r * f->linesize[1] + 2 * c] = u;
                f->data[1][r * f->linesize[1] + 2 * c + 1] = v;
            }
    } else {
        std::memset(f->data[1], u, static_cast<std::size_t>(f->linesize[1]) * chroma_rows);
        std::memset(f->data[2], v, static_cast<std::size_t>(f->linesize[2]) * chroma_rows);
    }
    return f;
}

// The fatal assertion leaves only this helper, at the first wrong pixel; the calling test goes on.
void expect_every_pixel(const PooledFrame& frame, std::array<std::uint8_t, 4> expected, int tolerance) {
    const auto px = frame.pixels();
    for (std::size_t i = 0; i < px.size(); i += 4) {
        for (int c = 0; c < 4; ++c) {
            // Alpha must match exactly; the tolerance is for rounding in the colour channels.
            ASSERT_LE(std::abs(px[i + c] - expected[c]), c == 3 ? 0 : tolerance) << "pixel " << i / 4;
        }
    }
}

TEST(FramePresenter, FrameWithoutAreaIsIgnored) {
    const std::pair<int, int> sizes[] = {{0, 0}, {0, 16}, {16, 0}, {-2, 16}};
    for (auto [w, h] : sizes) {
        PresentHarness h_;
        auto sink = h_.sink();
        // No planes are allocated, so the size has to be rejected before any sample is read.
        AvFramePtr f(av_frame_alloc());
        f->format = AV_PIX_FMT_YUV420P;
        f->width = w;
        f->height = h;
        StderrLines log;
        present_frame(sink, *f);
        EXPECT_TRUE(log.lines(kVideo).empty()) << w << "x" << h;
        EXPECT_EQ(h_.counter(), 0u);
        EXPECT_FALSE(h_.latest());
    }
}

TEST(FramePresenter, FirstFrameLineOnceThenEveryFrameIsCountedAndDelivered) {
    struct Case {
        AVPixelFormat format;
        bool hardware;
        const char* line;
    };
    // The format numbers are the AVPixelFormat values of YUV420P and NV12. Both frames lie in
    // system memory: hw_accel repeats the flag given to the sink and is not worked out from the
    // frame.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, false, "First frame decoded: 1920x1080, format=0, hw_accel=false"},
        {AV_PIX_FMT_NV12, true, "First frame decoded: 1920x1080, format=23, hw_accel=true"},
    };
    for (const auto& c : cases) {
        PresentHarness h;
        auto frame = flat_frame(c.format, 1920, 1080, 16, 128, 128);
        StderrLines log;
        std::shared_ptr<PooledFrame> previous;
        for (int i = 0; i < 3; ++i) {
            // A new sink for each frame shows that the note of the first line having been logged
            // outlives a sink.
            auto sink = h.sink(nullptr, false, c.hardware);
            present_frame(sink, *frame);
            const auto latest = h.latest();
            ASSERT_TRUE(latest);
            EXPECT_NE(latest->pixels, previous) << "each frame is delivered";
            // Holding the previous buffer keeps it out of the pool, so the next frame cannot
            // arrive at the same address and the comparison stays meaningful.
            previous = latest->pixels;
            EXPECT_EQ(latest->width, 1920u);
            EXPECT_EQ(latest->height, 1080u);
            EXPECT_EQ(latest->pixels->pixels().size(), 1920u * 1080u * 4u);
            EXPECT_EQ(latest->pixels->pool(), h.pool());
        }
        EXPECT_EQ(log.lines(kVideo), std::vector<std::string>{c.line});
        EXPECT_EQ(h.counter(), 3u);
    }
}

TEST(FramePresenter, ConvertsToTheRequestedByteOrder) {
    struct Case {
        AVPixelFormat format;
        bool bgra;
        std::array<std::uint8_t, 4> pixel;
    };
    // Y 81, U 90, V 240 is pure red.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, false, {255, 0, 0, 255}},
        {AV_PIX_FMT_YUV420P, true, {0, 0, 255, 255}},
        {AV_PIX_FMT_NV12, false, {255, 0, 0, 255}},
        {AV_PIX_FMT_NV12, true, {0, 0, 255, 255}},
    };
    for (const auto& c : cases) {
        PresentHarness h;
        // An odd size makes the last chroma column and row cover a single picture column and row.
        auto frame = flat_frame(c.format, 33, 17, 81, 90, 240);
        auto sink = h.sink(nullptr, c.bgra);
        present_frame(sink, *frame);
        ASSERT_TRUE(h.latest());
        SCOPED_TRACE(testing::Message() << "format " << c.format << " bgra " << c.bgra);
        // In BT.601, red is 1.164 * (81 - 16) + 1.596 * (240 - 128), about 254, while green and
        // blue come out near or below 0 and are clamped. The tolerance of 3 absorbs such rounding.
        expect_every_pixel(*h.latest()->pixels, c.pixel, 3);
    }
}

TEST(FramePresenter, RecycledBufferIsOverwrittenCompletely) {
    PresentHarness h;
    auto white = flat_frame(AV_PIX_FMT_YUV420P, 31, 9, 235, 128, 128);
    auto black = flat_frame(AV_PIX_FMT_YUV420P, 31, 9, 16, 128, 128);
    auto sink = h.sink();
    present_frame(sink, *white);
    // Only the address is used later, never the bytes behind it, because the buffer is released on
    // the next line.
    const std::uint8_t* white_bytes = h.latest()->pixels->pixels().data();
    // Drops the last reference so that the buffer returns to the pool; otherwise the black frame
    // would need a second buffer and nothing would be recycled.
    h.clear_latest();
    ASSERT_EQ(h.pool()->capacities().size(), 1u);
    present_frame(sink, *black);
    EXPECT_EQ(h.latest()->pixels->pixels().data(), white_bytes) << "the white frame's buffer is reused";
    // With zero tolerance, a single white byte left over from the first frame fails the test.
    expect_every_pixel(*h.latest()->pixels, {0, 0, 0, 255}, 0);
}

// With helpers, present_frame returns while bands are still converting. A
// thread watching the slot must only ever see whole frames: frames alternate
// white and black through recycled buffers, so a frame delivered before its
// last band would show rows of the colour before.
TEST(FramePresenter, FrameInFlightIsDeliveredOnlyWhole) {
    PresentHarness h(7);
    auto white = flat_frame(AV_PIX_FMT_YUV420P, 1920, 1080, 235, 128, 128);
    auto black = flat_frame(AV_PIX_FMT_YUV420P, 1920, 1080, 16, 128, 128);
    std::atomic<bool> presenting{true};
    // The watcher writes seen and torn without a lock, so the test may read them only after join.
    int seen = 0;
    std::string torn;
    std::thread watcher([&] {
        const PooledFrame* last = nullptr;
        while (presenting.load() && torn.empty()) {
            // The slot is locked only while the pointer is copied, so the scan does not hold up
            // delivery. The copy keeps the buffer from being recycled while it is read.
            const auto latest = *h.slot()->lock();
            if (!latest || latest->pixels.get() == last) continue;
            last = latest->pixels.get();
            ++seen;
            const auto px = latest->pixels->pixels();
            for (std::size_t row = 0; row < 1080 && torn.empty(); ++row) {
                // In a flat picture each pixel equals the first one, so the two ends of each row
                // are enough to find a stale band, and the scan stays short enough to catch many
                // frames.
                for (const std::size_t col : {std::size_t{0}, std::size_t{1919}}) {
                    if (px[(row * 1920 + col) * 4] != px[0]) torn = fmt::format("row {} column {}", row, col);
                }
            }
        }
    });
    auto sink = h.sink();
    // Frame 39, the last, has an odd index and is black, which the final pixel check relies on.
    for (int i = 0; i < 40; ++i) present_frame(sink, i % 2 == 0 ? *white : *black);
    const auto last = h.latest();
    presenting = false;
    watcher.join();
    EXPECT_EQ(torn, "") << "a frame was delivered before its last band was converted";
    // Guards against passing without the watcher having looked at a single frame.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(h.counter(), 40u);
    ASSERT_TRUE(last);
    expect_every_pixel(*last->pixels, {0, 0, 0, 255}, 0);
}

TEST(FramePresenter, RefusedPlanarFrameIsConvertedByTheFallbackAsFarAsItsPlanesReach) {
    PresentHarness h;
    auto frame = flat_frame(AV_PIX_FMT_YUV420P, 4, 4, 81, 90, 240);
    // Chroma lines of one byte are too short for a 4-pixel picture: the
    // converter refuses, and the fallback covers the rows of the first chroma row.
    frame->linesize[1] = 1;
    frame->linesize[2] = 1;
    auto sink = h.sink();
    present_frame(sink, *frame);
    ASSERT_TRUE(h.latest());
    const auto px = h.latest()->pixels->pixels();
    const auto red = bt601_pixel(81, 90, 240);
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            const std::uint8_t* p = &px[(row * 4 + col) * 4];
            // Each chroma row serves two picture rows: the first covers rows 0 and 1, the second
            // rows 2 and 3. Rows the fallback cannot cover must have alpha 0 and not show what the
            // buffer held before.
            if (row < 2) {
                EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                          (std::array<std::uint8_t, 4>{red[0], red[1], red[2], 255}));
            } else {
                EXPECT_EQ(p[3], 0) << "row " << row << " lies outside the chroma planes";
            }
        }
    }
}

// The samples stay uninitialised, so this is only for frames that are turned away before their
// pixels matter.
AvFramePtr frame_of(AVPixelFormat format, int width, int height) {
    AvFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// The decoder receives the next frame into a presented one unless
// present_frame says it may still be read: only a frame handed to the band
// conversion may be, never one that was dropped or converted on the spot.
TEST(FramePresenter, SaysWhenTheFrameMayStillBeRead) {
    struct Case {
        const char* name;
        AvFramePtr frame;
        bool in_flight;
    };
    // Declared before the harness, so the frames are destroyed after it. The last one may still be
    // read by helpers when present_frame returns.
    Case cases[] = {
        {"no area", frame_of(AV_PIX_FMT_YUV420P, 16, 16), false},
        {"unconvertible format", frame_of(AV_PIX_FMT_GRAY8, 64, 64), false},
        {"refused planar frame, fallback", flat_frame(AV_PIX_FMT_YUV420P, 4, 4, 81, 90, 240), false},
        {"banded 1080p frame", flat_frame(AV_PIX_FMT_YUV420P, 1920, 1080, 81, 90, 240), true},
    };
    // The width is cleared only now because av_frame_get_buffer fails for a picture without area.
    cases[0].frame->width = 0;
    cases[2].frame->linesize[1] = 1;
    PresentHarness h(3);
    auto sink = h.sink();
    for (const auto& c : cases) EXPECT_EQ(present_frame(sink, *c.frame), c.in_flight) << c.name;
}

// Nothing is shown that the presenter cannot read: the texture keeps the
// picture it has, and each such format is named once.
TEST(FramePresenter, FrameThatCannotBeConvertedKeepsThePreviousPicture) {
    PresentHarness h;
    auto red = flat_frame(AV_PIX_FMT_YUV420P, 8, 8, 81, 90, 240);
    auto gray = frame_of(AV_PIX_FMT_GRAY8, 8, 8);
    auto yuv422 = frame_of(AV_PIX_FMT_YUV422P, 8, 8);
    // A 10-bit frame whose chroma lines are too short for its width.
    auto short_10_bit = frame_of(AV_PIX_FMT_YUV420P10LE, 64, 8);
    // At 64 pixels wide, a chroma line has 32 samples of two bytes, so it needs 64 bytes and 8 are
    // too few.
    short_10_bit->linesize[1] = 8;
    auto sink = h.sink();
    present_frame(sink, *red);
    const auto shown = h.latest()->pixels;
    // Created after the red frame, so the first-frame line is not among the captured ones.
    StderrLines log;
    // Repeats show that a format is reported once, and the change to yuv422p that a second format
    // still gets its own line. The 10-bit frame logs no such line, since its format is readable
    // and only its line size is wrong.
    for (const AVFrame* f : {gray.get(), gray.get(), yuv422.get(), short_10_bit.get(), short_10_bit.get()}) {
        present_frame(sink, *f);
        EXPECT_EQ(h.latest()->pixels, shown);
    }
    EXPECT_EQ(log.lines(kVideo),
              (std::vector<std::string>{
                  fmt::format("Pixel format gray ({}) cannot be converted; its frames are not shown",
                              static_cast<int>(AV_PIX_FMT_GRAY8)),
                  fmt::format("Pixel format yuv422p ({}) cannot be converted; its frames are not shown",
                              static_cast<int>(AV_PIX_FMT_YUV422P)),
              }));
    // Only the red frame counts; refused frames do not move the counter.
    EXPECT_EQ(h.counter(), 1u);
    // The red buffer is still held by the test and the slot, so the one listed here was taken for
    // a 10-bit frame and given back. The second such frame must reuse it, or there would be two.
    EXPECT_EQ(h.pool()->capacities().size(), 1u) << "the refused frame's buffer went back to the pool";
}

// The engine side of the dormant zero-copy path, recorded.
struct EngineCalls {
    int marked = 0;
    int unregistered = 0;
    void* registrar = nullptr;
    std::int64_t texture_id = 0;
    bool callback_given = false;
};
// Global because the sink takes plain functions, which have no state of their own to record into.
EngineCalls g_engine;

bool fake_mark(void* registrar, std::int64_t id) {
    ++g_engine.marked;
    g_engine.registrar = registrar;
    g_engine.texture_id = id;
    return true;
}
void fake_unregister(void* registrar, std::int64_t id, void (*callback)(void*), void*) {
    ++g_engine.unregistered;
    g_engine.registrar = registrar;
    g_engine.texture_id = id;
    g_engine.callback_given = callback != nullptr;
}

int g_registrar_storage = 0;
// Only the address matters: it is non-null and recognisable, and the fakes never look behind it.
void* const kRegistrar = &g_registrar_storage;

std::shared_ptr<GpuSurfaceSink> fake_gpu_sink(void* registrar = kRegistrar, std::int64_t id = 7) {
    auto slot = std::make_shared<Mutexed<std::shared_ptr<HwFrameRef>>>();
    return std::make_shared<GpuSurfaceSink>(slot, fake_unregister, fake_mark, registrar, id);
}

// A Direct3D 11 frame as FFmpeg hands it out: a surface reference in data[0].
AvFramePtr d3d11_frame(int width, int height) {
    AvFramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_D3D11;
    f->width = width;
    f->height = height;
    // The buffer reference makes the frame reference-counted, so av_frame_ref shares it instead of
    // copying. The 64 bytes stand for a surface and are not pixels.
    f->buf[0] = av_buffer_alloc(64);
    f->data[0] = f->buf[0]->data;
    return f;
}

class ZeroCopyPath : public testing::Test {
protected:
    // A sink that dies at the end of one test still records its unregister call, so the counts
    // must be cleared before the next.
    void SetUp() override { g_engine = {}; }
};

TEST_F(ZeroCopyPath, SurfaceGoesToTheSlotWithoutConversionOrRegulator) {
    PresentHarness h;
    auto gpu = fake_gpu_sink();
    auto first = d3d11_frame(64, 32);
    auto second = d3d11_frame(64, 32);
    StderrLines log;
    {
        auto sink = h.sink(gpu);
        present_frame(sink, *first);
    }
    // A weak reference observes the first surface without keeping it alive; a shared one would
    // make the expiry check below fail.
    std::weak_ptr<HwFrameRef> first_ref = *gpu->slot()->lock();
    {
        auto sink = h.sink(gpu);
        present_frame(sink, *second);
    }
    EXPECT_EQ(log.lines(kVideo),
              std::vector<std::string>{"First Direct3D 11 hardware frame presented: 64x32 (zero-copy GPU surface)"});
    EXPECT_TRUE(first_ref.expired()) << "the previous surface is released when replaced";
    const auto held = *gpu->slot()->lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->width, 64);
    EXPECT_EQ(held->height, 32);
    // The same pointer proves that the surface was passed on by reference and not copied.
    EXPECT_EQ(held->frame->data[0], second->data[0]);
    // The engine is told once for each frame, not only when the texture first gets a picture.
    EXPECT_EQ(g_engine.marked, 2);
    EXPECT_EQ(g_engine.registrar, kRegistrar);
    EXPECT_EQ(g_engine.texture_id, 7);
    EXPECT_EQ(h.counter(), 2u);
    EXPECT_EQ(h.dims().width, 64u);
    EXPECT_EQ(h.dims().height, 32u);
    EXPECT_TRUE(h.first_frame_set());
    EXPECT_FALSE(h.latest()) << "nothing went through the regulator";
}

TEST_F(ZeroCopyPath, OtherFramesTakeTheConversionPath) {
    PresentHarness h;
    auto gpu = fake_gpu_sink();
    auto software = flat_frame(AV_PIX_FMT_NV12, 16, 16, 16, 128, 128);
    auto surface_without_data = d3d11_frame(16, 16);
    // The format alone does not select the zero-copy path; the surface pointer must be set too.
    surface_without_data->data[0] = nullptr;
    for (const AVFrame* f : {software.get(), surface_without_data.get()}) {
        auto sink = h.sink(gpu);
        present_frame(sink, *f);
    }
    // The surface reaches the conversion, which cannot read it.
    EXPECT_EQ(h.counter(), 1u);
    // The picture comes from the software frame, which was converted although a GPU sink was
    // present.
    EXPECT_TRUE(h.latest());
    EXPECT_EQ(g_engine.marked, 0);
    EXPECT_FALSE(*gpu->slot()->lock());
}

TEST_F(ZeroCopyPath, LastReleaseUnregistersOnlyARegisteredTexture) {
    struct Case {
        void* registrar;
        std::int64_t id;
        int unregistered;
    };
    // Unregistering needs both a registrar and an id above zero: 0 and -3 are skipped, as is id 7
    // with a null registrar.
    const Case cases[] = {{kRegistrar, 7, 1}, {kRegistrar, 0, 0}, {kRegistrar, -3, 0}, {nullptr, 7, 0}};
    for (const auto& c : cases) {
        g_engine = {};
        // The temporary holds the only reference, so the destructor runs inside reset and the
        // counts are final on the next line.
        fake_gpu_sink(c.registrar, c.id).reset();
        EXPECT_EQ(g_engine.unregistered, c.unregistered) << c.id;
        if (c.unregistered != 0) {
            EXPECT_EQ(g_engine.registrar, kRegistrar);
            EXPECT_EQ(g_engine.texture_id, 7);
            EXPECT_FALSE(g_engine.callback_given);
        }
    }
}

}  // namespace
}  // namespace kest

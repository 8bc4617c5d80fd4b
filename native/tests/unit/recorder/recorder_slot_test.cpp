#include "scrcpy/recorder/recorder_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "recording_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::DeviceStream;

// A recording is only readable once it has been finalised (the index is
// written by the trailer), which makes finalisation observable.
class RecorderSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::unique_temp_path("kest-slot");
        fs::create_directories(dir_);
        auto stream = test::load_device_stream("video.h264", 1'000'000);
        ASSERT_TRUE(stream) << stream.error().debug();
        video_ = std::move(*stream);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    Mp4Recorder start(const fs::path& path) {
        auto recorder = Mp4Recorder::create(path.string(), codec_id::kH264, 320, 240, std::nullopt, std::nullopt);
        // GoogleTest reports an exception as a failure of the running test.
        if (!recorder) throw std::runtime_error(recorder.error().debug());
        return std::move(*recorder);
    }

    // What a decode loop does for one packet.
    void write_frames(const RecorderSlot& slot, std::size_t first, std::size_t count) {
        auto guard = slot->lock();
        if (!guard->has_value()) return;
        const Dimensions size{320, 240};
        if (first == 0) (*guard)->offer_video(video_.config().data, -1, false, true, size, codec_id::kH264);
        for (std::size_t i = first; i < first + count; ++i) {
            const auto& p = video_.media()[i];
            (*guard)->offer_video(p.data, p.pts_us, p.key, p.config, size, codec_id::kH264);
        }
    }

    // An unreadable file counts as 0, so a non-zero match proves finalisation as well as the
    // count. The configuration packet does not add to it: a batch of 5 is expected to read back as
    // 5.
    static std::size_t packets_in(const fs::path& path) {
        auto recording = test::read_recording(path);
        if (!recording || recording->streams.empty()) return 0;
        return recording->streams[0].pts.size();
    }

    static bool finalised(const fs::path& path) { return test::read_recording(path).has_value(); }

    fs::path dir_;
    DeviceStream video_;
};

TEST_F(RecorderSlotTest, ReplacingFinalisesTheOldRecordingAndRedirectsPackets) {
    const fs::path first = dir_ / "first.mp4";
    const fs::path second = dir_ / "second.mp4";
    RecorderSlot slot = make_recorder_slot();
    ASSERT_TRUE(replace_recording(slot, start(first)));
    write_frames(slot, 0, 5);
    EXPECT_FALSE(finalised(first));

    ASSERT_TRUE(replace_recording(slot, start(second)));
    EXPECT_EQ(packets_in(first), 5u);
    write_frames(slot, 0, 7);
    EXPECT_TRUE(take_recording(slot));
    EXPECT_EQ(packets_in(first), 5u);
    EXPECT_EQ(packets_in(second), 7u);
}

TEST_F(RecorderSlotTest, TakingAnswersWhetherARecordingWasActive) {
    RecorderSlot slot = make_recorder_slot();
    EXPECT_FALSE(take_recording(slot));
    ASSERT_TRUE(replace_recording(slot, start(dir_ / "a.mp4")));
    EXPECT_TRUE(take_recording(slot));
    EXPECT_FALSE(take_recording(slot));
}

TEST_F(RecorderSlotTest, LastReleaseFinalisesWhatIsInside) {
    const fs::path path = dir_ / "released.mp4";
    RecorderSlot session = make_recorder_slot();
    RecorderSlot decode_loop = session;
    ASSERT_TRUE(replace_recording(session, start(path)));
    write_frames(decode_loop, 0, 4);

    session.reset();
    EXPECT_FALSE(finalised(path)) << "a holder is left";
    write_frames(decode_loop, 4, 2);
    decode_loop.reset();
    EXPECT_EQ(packets_in(path), 6u);
}

TEST_F(RecorderSlotTest, MovingARecorderHandsOverTheOpenFile) {
    const fs::path path = dir_ / "moved.mp4";
    std::optional<Mp4Recorder> original(start(path));
    Mp4Recorder moved = std::move(*original);
    original.reset();  // the moved-from shell must not close the file
    ASSERT_TRUE(moved.write_video_packet(video_.config().data, -1, false, true));
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = video_.media()[i];
        ASSERT_TRUE(moved.write_video_packet(p.data, p.pts_us, p.key, p.config));
    }
    Mp4Recorder target = start(dir_ / "target.mp4");
    target = std::move(moved);  // finalises target's own (empty) file first
    // No packet was written to target, so its file still has no bytes.
    EXPECT_EQ(fs::file_size(dir_ / "target.mp4"), 0u);
    { Mp4Recorder done = std::move(target); }
    // The recorder for this path went from original through moved and target to done, whose
    // destruction at the end of the block finalised the three packets.
    EXPECT_EQ(packets_in(path), 3u);
}

TEST_F(RecorderSlotTest, DecodeLoopsAndStopsShareTheSlotSafely) {
    // Two writers and an API thread that keeps replacing the recording: every
    // file must come out finalised and readable.
    RecorderSlot slot = make_recorder_slot();
    std::atomic<bool> stop{false};
    auto writer = [&] {
        while (!stop) write_frames(slot, 0, 3);
    };
    std::thread a(writer);
    std::thread b(writer);
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir_ / fmt::format("r{}.mp4", i));
        ASSERT_TRUE(replace_recording(slot, start(files.back())));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    take_recording(slot);
    stop = true;
    a.join();
    b.join();
    for (const auto& file : files) {
        EXPECT_TRUE(fs::file_size(file) == 0 || finalised(file)) << file;
    }
}

#if defined(__unix__)
// A FIFO whose reader has stopped reading stands in for a disk that stalls:
// the writer thread blocks in a write while the decode side goes on offering
// packets (the queue drops them, video up to its next key frame) and never
// waits. Once the reader drains it, the recording is finalised as usual.
TEST_F(RecorderSlotTest, AStalledFileNeverHoldsUpTheDecodeLoops) {
    test::LogCapture logs;
    const fs::path fifo = dir_ / "stalled.mkv";  // Matroska can be written without seeking
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RecorderSlot slot = make_recorder_slot();
    ASSERT_TRUE(replace_recording(slot, start(fifo)));

    constexpr int kRounds = 200;  // far more than the pipe and the queue hold
    auto offers = std::async(std::launch::async, [&] {
        const std::int64_t round_us = static_cast<std::int64_t>(video_.media().size()) * 33'333;
        for (int round = 0; round < kRounds; ++round) {
            auto guard = slot->lock();
            for (const auto& p : video_.media()) {
                (*guard)->offer_video(p.data, p.pts_us + round * round_us, p.key, false, Dimensions{320, 240},
                                      codec_id::kH264);
            }
        }
    });
    const bool offered = offers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    // Drain the FIFO into a file and let the recording finish.
    const fs::path copy = dir_ / "drained.mkv";
    std::thread drain([&] {
        fcntl(reader, F_SETFL, 0);
        std::ofstream out(copy, std::ios::binary);
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(reader, buffer, sizeof buffer);
            if (got <= 0) break;
            out.write(buffer, got);
        }
    });
    EXPECT_TRUE(take_recording(slot));
    drain.join();
    close(reader);
    ASSERT_TRUE(offered) << "offering packets waited for the stalled file";
    offers.get();

    EXPECT_TRUE(logs.contains("Recording cannot keep up with the device; packets are dropped until it catches up"));
    auto decoded = test::decode_recording(copy);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const std::size_t kept = packets_in(copy);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kRounds * video_.media().size()) << "a stalled file cannot have taken everything";
    EXPECT_EQ(static_cast<std::size_t>(decoded->at(0).frames), kept);
}
#endif

}  // namespace
}  // namespace kest

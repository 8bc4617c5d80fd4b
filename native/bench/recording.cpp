// Figures for what a decode thread spends per video packet on the active
// recording: handing it to the recording's writer thread against muxing and
// writing it in place (what the thread did before the writer existed). Both
// record the same 1080p H.264 clip into a local file. Prints; never fails on
// a time.

#include "scrcpy/recorder/mp4_recorder.h"
#include "scrcpy/recorder/recording_writer.h"
#include "support/codec_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kest::test::AccessUnit;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::int64_t kFrameUs = 16'667;
constexpr int kRounds = 5;

struct Figures {
    double mean_us = 0;
    double worst_us = 0;
};

// Every packet of the clip, `kRounds` times over with growing times, at the
// pace of a 60 fps device; the time of each hand-over is what a decode thread
// waits.
Figures time_packets(const std::vector<AccessUnit>& units,
                     const std::function<void(const AccessUnit&, std::int64_t, bool)>& hand_over) {
    Figures figures;
    double total = 0;
    std::size_t count = 0;
    const auto first = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::int64_t pts = static_cast<std::int64_t>(round * units.size() + i) * kFrameUs;
            std::this_thread::sleep_until(first + std::chrono::microseconds(pts));
            const auto start = Clock::now();
            hand_over(units[i], pts, i == 0);
            const std::chrono::duration<double, std::micro> took = Clock::now() - start;
            total += took.count();
            figures.worst_us = std::max(figures.worst_us, took.count());
            ++count;
        }
    }
    figures.mean_us = total / static_cast<double>(count);
    return figures;
}

}  // namespace

int main() {
    const auto units = kest::test::load_access_units("h264_1080p_single_slice.h264", kest::test::StreamCodec::H264);
    if (units.empty()) {
        fmt::print("recording: the 1080p clip is missing; build the tests first\n");
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path();
    const auto in_place_path = dir / "kest-bench-in-place.mp4";
    const auto writer_path = dir / "kest-bench-writer.mp4";

    Figures in_place;
    {
        auto recorder = kest::Mp4Recorder::create(in_place_path.string(), kest::codec_id::kH264, kWidth, kHeight,
                                                  std::nullopt, std::nullopt);
        if (!recorder) return 1;
        in_place = time_packets(units, [&](const AccessUnit& unit, std::int64_t pts, bool key) {
            (void)recorder->write_video_packet(unit, pts, key, false);
        });
    }

    Figures handed_over;
    {
        auto recorder = kest::Mp4Recorder::create(writer_path.string(), kest::codec_id::kH264, kWidth, kHeight,
                                                  std::nullopt, std::nullopt);
        if (!recorder) return 1;
        auto writer = kest::RecordingWriter::start(std::move(*recorder));
        if (!writer) return 1;
        handed_over = time_packets(units, [&](const AccessUnit& unit, std::int64_t pts, bool key) {
            writer->offer_video(unit, pts, key, false, kest::Dimensions{kWidth, kHeight}, kest::codec_id::kH264);
        });
    }

    fmt::print("recording: {} packets of a 1080p H.264 clip, per packet on the decode thread\n",
               units.size() * kRounds);
    fmt::print("  muxed and written in place (anchor): mean {:.1f} us, worst {:.1f} us\n", in_place.mean_us,
               in_place.worst_us);
    fmt::print("  handed to the writer thread:         mean {:.1f} us, worst {:.1f} us\n", handed_over.mean_us,
               handed_over.worst_us);
    std::filesystem::remove(in_place_path);
    std::filesystem::remove(writer_path);
    return 0;
}

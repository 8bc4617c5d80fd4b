/*
 * Gives the decode loop tests their inputs and their means of inspection: clips become access
 * units, access units become pooled packets, and the fixture lends its own slot, flags and
 * recorder to the loop. A test fills a channel, calls run_loop, which blocks until the loop
 * returns, and then reads the shared state and the captured log. Recordings started here are
 * listed in files_ so that TearDown can delete them.
 */
#include "loop_fixture.h"

#include <cstdlib>
#include <utility>

#include "scrcpy/video/video_decode_loop.h"
#include "support/temp_path.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kest::test {

namespace {
constexpr int kColourTolerance = 6;
}

std::vector<AccessUnit> clip(const std::string& file_name, StreamCodec codec) {
    auto units = load_access_units(file_name, codec);
    EXPECT_FALSE(units.empty()) << "missing test stream " << test_stream_path(file_name);
    return units;
}

// One pts fills two fields of the packet. The flags change places on the way: the parameters run
// key, config, while the struct takes config, key.
MediaPacket media_packet(const std::shared_ptr<PacketBufferPool>& pool, const std::vector<std::uint8_t>& payload,
                         std::uint64_t pts, bool key, bool config) {
    PooledBuffer buffer = packet_pool_take(pool, payload.size());
    buffer.append(payload);
    return MediaPacket{std::move(buffer), pts, pts, config, key};
}

int recorded_video_packets(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.string().c_str(), nullptr, nullptr) < 0) return -1;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(raw, [](AVFormatContext* c) {
        // avformat_close_input wants the address of a pointer and nulls it, so the deleter passes
        // its own copy.
        avformat_close_input(&c);
    });
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return -1;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    int count = 0;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++count;
        // av_read_frame leaves the packet holding a reference to its data, which must be dropped
        // before the packet is reused.
        av_packet_unref(packet.get());
    }
    return count;
}

bool is_solid_colour(std::span<const std::uint8_t> rgba) {
    if (rgba.empty() || rgba.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // The bytes are promoted to int before the subtraction, so a channel below its target
        // gives a negative number and does not wrap. Alpha has no tolerance.
        if (std::abs(rgba[i] - kSolidRed) > kColourTolerance || std::abs(rgba[i + 1] - kSolidGreen) > kColourTolerance ||
            std::abs(rgba[i + 2] - kSolidBlue) > kColourTolerance || rgba[i + 3] != 255) {
            return false;
        }
    }
    return true;
}

void DecodeLoopFixture::TearDown() {
    // The recorder leaves the slot before its file is removed.
    take_recording(recorder_);
    for (const auto& file : files_) std::filesystem::remove(file);
}

Status DecodeLoopFixture::run_loop(CodecId codec_id, Receiver<MediaPacket> packets) {
    return run_video_decode_loop(codec_id, std::move(packets), running_, slot_, nullptr, dims_, first_frame_,
                                 recorder_, nullptr);
}

std::filesystem::path DecodeLoopFixture::start_recording(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = std::string(info->test_suite_name()) + "_" + info->name() + "_" + name;
    // Parameterised tests have a slash in their names, which a path would read as a directory:
    // Passes/DecodeLoopBatches becomes Passes_DecodeLoopBatches.
    for (char& c : unique) {
        if (c == '/') c = '_';
    }
    auto path = test::unique_temp_path(unique);
    files_.push_back(path);
    auto recorder = Mp4Recorder::create(path.string(), codec_id::kH264, 0, 0, std::nullopt, std::nullopt);
    EXPECT_TRUE(recorder.has_value()) << (recorder ? "" : recorder.error().debug());
    if (recorder) {
        EXPECT_TRUE(replace_recording(recorder_, std::move(*recorder)));
    }
    return path;
}

std::vector<std::string> DecodeLoopFixture::video_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines("Kest-Video")) out.push_back(line.message);
    return out;
}

bool DecodeLoopFixture::logged(const std::string& target, const std::string& message) const {
    for (const auto& line : logs_.lines(target)) {
        if (line.message == message) return true;
    }
    return false;
}

std::optional<std::string> DecodeLoopFixture::exit_line() const {
    for (const auto& line : video_lines()) {
        if (line.rfind("Video loop exited.", 0) == 0) return line;
    }
    return std::nullopt;
}

}  // namespace kest::test

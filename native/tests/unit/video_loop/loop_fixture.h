#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "scrcpy/demuxer/media_packet.h"
#include "scrcpy/demuxer/packet_pool.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/video/latest_frame.h"
#include "support/codec_streams.h"
#include "support/log_capture.h"

namespace kest::test {

// Access units of a generated clip; fails the test when the clip is missing.
std::vector<AccessUnit> clip(const std::string& file_name, StreamCodec codec);

// A packet as the demuxer hands it over.
MediaPacket media_packet(const std::shared_ptr<PacketBufferPool>& pool, const std::vector<std::uint8_t>& payload,
                         std::uint64_t pts, bool key, bool config = false);

// Video packets a finished recording holds, read back through libavformat;
// -1 when the file cannot be read.
int recorded_video_packets(const std::filesystem::path& path);

// Whether every pixel of an RGBA image is within a few steps of the solid
// clips' colour.
bool is_solid_colour(std::span<const std::uint8_t> rgba);

// The state a decode loop is given, owned by the test so that it can look at
// it afterwards.
class DecodeLoopFixture : public ::testing::Test {
protected:
    void TearDown() override;

    MediaPacket packet(const AccessUnit& payload, std::uint64_t pts, bool key, bool config = false) {
        return media_packet(buffers_, payload, pts, key, config);
    }

    // Runs the loop on this thread until it exits.
    Status run_loop(CodecId codec_id, Receiver<MediaPacket> packets);

    // Puts an empty-sized recorder into the slot, writing to a fresh file.
    std::filesystem::path start_recording(const std::string& name);

    // Lines of the "Kest-Video" target.
    std::vector<std::string> video_lines() const;
    bool logged(const std::string& target, const std::string& message) const;
    std::optional<std::string> exit_line() const;

    LogCapture logs_;
    std::shared_ptr<PacketBufferPool> buffers_ = packet_pool_new(4);
    RunningFlag running_ = make_running_flag(true);
    LatestFrameSlotHandle slot_ = std::make_shared<LatestFrameSlot>();
    std::shared_ptr<VideoDims> dims_ = make_video_dims();
    FirstFrameFlag first_frame_ = make_first_frame_flag();
    RecorderSlot recorder_ = make_recorder_slot();
    std::vector<std::filesystem::path> files_;
};

}  // namespace kest::test

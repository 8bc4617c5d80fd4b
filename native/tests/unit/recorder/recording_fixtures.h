#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

#include "core/error.h"

namespace kest::test {

using Bytes = std::vector<std::uint8_t>;

// One packet as the device would send it.
struct DevicePacket {
    Bytes data;
    std::int64_t pts_us = 0;
    bool key = false;
    bool config = false;
};

// A generated elementary stream split into device packets: the codec
// configuration first (flagged config), then the media packets.
struct DeviceStream {
    std::vector<DevicePacket> packets;
    int width = 0;
    int height = 0;

    const DevicePacket& config() const { return packets.front(); }
    std::span<const DevicePacket> media() const { return std::span(packets).subspan(1); }
};

// Loads one of the generated streams by file name. Video packets get device
// times 1/30 s apart starting at `first_pts_us`; audio keeps its own spacing,
// shifted to start there as well.
Result<DeviceStream> load_device_stream(const std::string& file_name, std::int64_t first_pts_us);

// What a finished recording holds, read back through libavformat.
struct RecordedStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    Bytes extradata;
    AVRational time_base{0, 1};
    std::vector<std::int64_t> pts;  // in time_base, in file order
    std::vector<std::int64_t> pts_us() const;
};

struct Recording {
    std::vector<RecordedStream> streams;
};

// Applying the edit list shows what a player shows: a packet outside it (for
// example a last packet without duration) is hidden. Ignoring it shows every
// packet written, each track counted from its own first packet.
enum class EditList { Apply, Ignore };

Result<Recording> read_recording(const std::filesystem::path& path, EditList edit_list = EditList::Ignore);

// What decoding a whole recording gave, per stream: frames, and for audio the
// decoded sample rate and channel count.
struct DecodedStream {
    int frames = 0;
    int sample_rate = 0;
    int channels = 0;
};

// Decodes every packet of every stream (edit list applied, as a player
// reads the file); fails at the first packet a decoder refuses.
Result<std::vector<DecodedStream>> decode_recording(const std::filesystem::path& path);

// The frames that decoding the recording's video stream gave.
Result<int> decode_recorded_video(const std::filesystem::path& path);

}  // namespace kest::test

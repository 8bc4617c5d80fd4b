#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "scrcpy/ffmpeg_ptr.h"
#include "scrcpy/media_types.h"

namespace kest {

// Muxes the device's compressed video (and AAC or Opus audio) into the
// container FFmpeg picks from the file name, without re-encoding. Nothing is
// written until a video key frame or configuration packet arrives while the
// size is known; timestamps count from the first video packet written.
//
// Has no lock of its own: the owner (a RecorderSlot) serialises every call.
// Destroying the recorder finalises the file exactly once.
class Mp4Recorder {
public:
    // Creates the muxer and opens (creates or truncates) the file.
    static Result<Mp4Recorder> create(const std::string& path, CodecId video_codec, std::uint32_t width,
                                      std::uint32_t height, std::optional<CodecId> audio_codec,
                                      std::optional<std::vector<std::uint8_t>> audio_config);

    Mp4Recorder(Mp4Recorder&& other) noexcept;
    Mp4Recorder& operator=(Mp4Recorder&& other) noexcept;
    Mp4Recorder(const Mp4Recorder&) = delete;
    Mp4Recorder& operator=(const Mp4Recorder&) = delete;
    ~Mp4Recorder() { finalize(); }

    // Before the header: the size the header will carry. Afterwards: nothing.
    void update_video_size(std::uint32_t width, std::uint32_t height);

    // Fails only when the header cannot be written; the next key or
    // configuration packet tries again.
    Status write_video_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key, bool config);

    // Configuration packets before the header replace the audio extradata;
    // media packets are placed against the video's time origin.
    Status write_audio_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config);

    bool header_written() const { return header_written_; }

private:
    Mp4Recorder() = default;

    // Trailer (when the header was written), file closed, muxer freed. Runs once.
    void finalize();

    // Common tail of both writers: rescale, keep timestamps strictly
    // increasing, interleave. Write errors are not reported.
    void write_media_packet(int stream_index, std::span<const std::uint8_t> data, std::int64_t relative_us,
                            bool key, std::int64_t& last_pts);

    AvFormatContextPtr output_;
    std::int64_t pts_base_ = -1;
    std::int64_t last_video_pts_ = -1;
    std::int64_t last_audio_pts_ = -1;
    int video_stream_ = -1;
    int audio_stream_ = -1;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool header_written_ = false;
};

}  // namespace kest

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
// container FFmpeg picks from the file name, without re-encoding. With video,
// nothing is written until a video key frame or configuration packet arrives
// while the size is known, and timestamps count from the first video packet
// written; without video, the first audio packet opens the file and the time
// origin.
//
// Every packet is written with a duration (each one is held back until the
// next packet of its stream arrives), so players show the last one too.
//
// Has no lock of its own: the owner (a RecordingWriter's thread) serialises
// every call. Destroying the recorder finalises the file exactly once.
class Mp4Recorder {
public:
    // Opens (creates or truncates) a local file; any other kind of FFmpeg URL
    // is refused. `video_codec` is empty for a session without video; a
    // session with nothing to record (no video, no AAC or Opus audio) fails.
    static Result<Mp4Recorder> create(const std::string& path, std::optional<CodecId> video_codec,
                                      std::uint32_t width, std::uint32_t height, std::optional<CodecId> audio_codec,
                                      std::optional<std::vector<std::uint8_t>> audio_config);

    Mp4Recorder(Mp4Recorder&& other) noexcept = default;
    Mp4Recorder& operator=(Mp4Recorder&& other) noexcept;
    Mp4Recorder(const Mp4Recorder&) = delete;
    Mp4Recorder& operator=(const Mp4Recorder&) = delete;
    ~Mp4Recorder() { finalize(); }

    // Before the header: the codec the decoder actually decodes, which a
    // stream announced as H.264 may turn out not to be. Afterwards: nothing.
    void set_video_codec(CodecId codec);

    // Before the header: the size the header will carry. Afterwards: nothing.
    void update_video_size(std::uint32_t width, std::uint32_t height);

    // Fails only when the header cannot be written; the next key or
    // configuration packet tries again.
    Status write_video_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key, bool config);

    // Configuration packets before the header replace the audio extradata;
    // media packets are placed against the video's time origin. Without video,
    // fails only when the header cannot be written (retried with the next one).
    Status write_audio_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config);

    bool header_written() const { return header_written_; }

private:
    // One output stream and the packet held back until its duration is known.
    struct Track {
        int index = -1;
        std::int64_t last_pts = -1;
        std::int64_t last_duration = 0;
        AvPacketPtr held;
        bool has_held = false;
    };

    Mp4Recorder() = default;

    Status write_header();
    // Trailer (when the header was written), file closed, muxer freed. Runs once.
    void finalize();

    // Common tail of both writers: rescale, keep timestamps strictly
    // increasing, hold the packet back and write the one before it. Write
    // errors are not reported.
    void write_media_packet(Track& track, std::span<const std::uint8_t> data, std::int64_t relative_us, bool key);
    void write_held(Track& track, std::int64_t duration);

    AvFormatContextPtr output_;
    AvPacketPtr scratch_;
    Track video_;
    Track audio_;
    std::int64_t pts_base_ = -1;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool header_written_ = false;
};

}  // namespace kest

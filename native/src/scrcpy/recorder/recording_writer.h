#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "core/thread.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/mp4_recorder.h"

namespace kest {

// Runs one recording on a thread of its own, so a decode loop only copies a
// packet into a bounded queue and never waits for the file. When the queue
// is full (the file falls seconds behind the device) packets are dropped, and
// video then waits for its next key frame, so the file stays decodable.
class RecordingWriter {
public:
    // Hands the recorder to a new thread "scrcpy-recorder".
    static Result<RecordingWriter> start(Mp4Recorder recorder);

    RecordingWriter(RecordingWriter&&) noexcept = default;
    // Finalises the recording it replaces first.
    RecordingWriter& operator=(RecordingWriter&& other) noexcept;
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;
    // Writes what is queued, finalises the file and joins the thread.
    ~RecordingWriter() { finish(); }

    // As the destructor, waiting for the file at most until `deadline`: a
    // writer still busy then (a stalled disk) is detached, with one warning,
    // and finishes the file on its own.
    void finish_until(std::chrono::steady_clock::time_point deadline);

    // Never blocks for longer than a copy of the packet. `size` is the video
    // size known now (0 x 0 when unknown), `decoded_codec` what the decoder
    // really decodes; both matter only until the header is written.
    void offer_video(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key, bool config,
                     Dimensions size, CodecId decoded_codec);
    void offer_audio(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config);

private:
    struct Queue;
    RecordingWriter(std::shared_ptr<Queue> queue, NamedThread thread);
    void finish();

    std::shared_ptr<Queue> queue_;
    NamedThread thread_;
};

}  // namespace kest

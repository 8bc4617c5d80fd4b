#include "scrcpy/recorder/recording_writer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "scrcpy/thread_stop.h"

namespace kest {

namespace {

// About four seconds of a 60 fps stream with its audio; a local disk that
// keeps up never holds more than a few.
constexpr std::size_t kQueueCapacity = 512;
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
// Buffers up to this size are kept for reuse; the rare larger one (a big key
// frame) is freed after it has been written. A few spares cover a writer that
// is a little behind.
constexpr std::size_t kKeptBufferCapacity = 256u << 10;
constexpr std::size_t kSpareBuffers = 16;

enum class Track { Video, Audio };

struct RecordJob {
    Track track = Track::Video;
    std::vector<std::uint8_t> bytes;
    std::int64_t pts_us = 0;
    bool key = false;
    bool config = false;
    Dimensions size;
    CodecId decoded_codec = codec_id::kH264;
};

void apply(Mp4Recorder& recorder, const RecordJob& job) {
    // A failed header is retried by the recorder at the next packet that can
    // open the file; nothing to report here.
    if (job.track == Track::Audio) {
        (void)recorder.write_audio_packet(job.bytes, job.pts_us, job.config);
        return;
    }
    recorder.set_video_codec(job.decoded_codec);
    if (job.size.width != 0 && job.size.height != 0) recorder.update_video_size(job.size.width, job.size.height);
    (void)recorder.write_video_packet(job.bytes, job.pts_us, job.key, job.config);
}

}  // namespace

// A ring of jobs and a few spare buffers that the writer hands back, so
// steady recording allocates no queue memory. The mutex is held to reserve,
// enqueue or take a job, never for a copy or a write.
struct RecordingWriter::Queue {
    explicit Queue(Mp4Recorder r) : recorder(std::move(r)), ring(kQueueCapacity) { spare.reserve(kSpareBuffers); }

    // Answers true when this job starts a run of dropped ones.
    bool push(Track track, std::span<const std::uint8_t> data, std::int64_t pts_us, bool key, bool config,
              Dimensions size, CodecId codec) {
        std::vector<std::uint8_t> buffer;
        {
            std::lock_guard lock(mutex);
            const bool opens_video = key || config;
            if (track == Track::Video && video_resync && !opens_video) return false;
            if (count + reserved == ring.size() || queued_bytes + data.size() > kMaxQueuedBytes) {
                if (track == Track::Video) video_resync = true;
                return !std::exchange(dropping, true);
            }
            dropping = false;
            if (track == Track::Video && opens_video) video_resync = false;
            ++reserved;
            queued_bytes += data.size();
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
        }
        buffer.assign(data.begin(), data.end());
        {
            std::lock_guard lock(mutex);
            --reserved;
            RecordJob& job = ring[(head + count) % ring.size()];
            job.track = track;
            job.bytes = std::move(buffer);
            job.pts_us = pts_us;
            job.key = key;
            job.config = config;
            job.size = size;
            job.decoded_codec = codec;
            ++count;
        }
        ready.notify_one();
        return false;
    }

    // Hands the buffer of the job just written back, then moves the oldest
    // job into `out`; false once the queue is closed and empty.
    bool pop(RecordJob& out) {
        std::unique_lock lock(mutex);
        if (out.bytes.capacity() <= kKeptBufferCapacity && spare.size() < kSpareBuffers) {
            out.bytes.clear();
            spare.push_back(std::move(out.bytes));
        }
        out.bytes = {};
        ready.wait(lock, [&] { return count > 0 || (closing && reserved == 0); });
        if (count == 0) return false;
        out = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        queued_bytes -= out.bytes.size();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        ready.notify_one();
    }

    // Only the writer thread touches the recorder.
    std::optional<Mp4Recorder> recorder;

    std::mutex mutex;
    std::condition_variable ready;
    std::vector<RecordJob> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    std::size_t reserved = 0;  // room taken by pushes still copying
    std::size_t queued_bytes = 0;
    std::vector<std::vector<std::uint8_t>> spare;
    bool closing = false;
    // After a dropped video packet, video waits for its next key frame.
    bool video_resync = false;
    bool dropping = false;
};

Result<RecordingWriter> RecordingWriter::start(Mp4Recorder recorder) {
    auto queue = std::make_shared<Queue>(std::move(recorder));
    auto thread = NamedThread::spawn("scrcpy-recorder", [queue] {
        RecordJob job;
        while (queue->pop(job)) apply(*queue->recorder, job);
        // Trailer and close, still on this thread.
        queue->recorder.reset();
    });
    if (!thread) return fail(std::move(thread.error()));
    return RecordingWriter(std::move(queue), std::move(*thread));
}

RecordingWriter::RecordingWriter(std::shared_ptr<Queue> queue, NamedThread thread)
    : queue_(std::move(queue)), thread_(std::move(thread)) {}

RecordingWriter& RecordingWriter::operator=(RecordingWriter&& other) noexcept {
    if (this != &other) {
        finish();
        queue_ = std::move(other.queue_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void RecordingWriter::finish() {
    if (!queue_) return;
    queue_->close();
    thread_.join();
    queue_.reset();
}

void RecordingWriter::finish_until(std::chrono::steady_clock::time_point deadline) {
    if (!queue_) return;
    queue_->close();
    join_or_detach(thread_, deadline, log_target::kSession);
    queue_.reset();
}

namespace {

void warn_dropping() {
    log_warn(log_target::kSession, "Recording cannot keep up with the device; packets are dropped until it catches up");
}

}  // namespace

void RecordingWriter::offer_video(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key, bool config,
                                  Dimensions size, CodecId decoded_codec) {
    if (queue_->push(Track::Video, data, pts_us, key, config, size, decoded_codec)) warn_dropping();
}

void RecordingWriter::offer_audio(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config) {
    if (queue_->push(Track::Audio, data, pts_us, false, config, {}, codec_id::kH264)) warn_dropping();
}

}  // namespace kest

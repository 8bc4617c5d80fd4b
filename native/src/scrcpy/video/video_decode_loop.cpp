#include "scrcpy/video/video_decode_loop.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "platform/thread.h"
#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/frame_pool.h"
#include "scrcpy/video/frame_sink.h"
#include "scrcpy/video/hevc_probe.h"
#include "scrcpy/video/video_decoder.h"

namespace kest {

namespace {

using log_target::kVideo;

// The regulator is used without pacing: every frame is delivered at once.
constexpr std::uint64_t kNoDelaySeconds = 0;
constexpr std::uint32_t kNoDelayNanoseconds = 0;
constexpr bool kFirstFrameAtOnce = true;
constexpr std::size_t kRegulatorQueueBound = 8;
// Frames are written R, G, B, A.
constexpr bool kBgraOutput = false;

// Threads that convert row bands of each frame beside the decode thread.
std::size_t conversion_helpers() {
    // Measured at 1080p on 15 cores: 7 helpers convert a frame in about two
    // thirds of the time 3 take; FFmpeg's slice threads are idle meanwhile.
    constexpr std::size_t kMaxHelpers = 7;
    const std::size_t cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(kMaxHelpers, cores - 1) : 0;
}

// Hands one packet to the active recording, if any, under the slot's mutex.
// Until its header is written the recording follows VideoDims and the codec
// the decoder really decodes.
void record_packet(const RecorderSlot& recorder, VideoDims& dims, const MediaPacket& packet, CodecId decoded_codec) {
    if (!recorder) return;
    auto recording = recorder->lock();
    if (!recording->has_value()) return;
    const Dimensions size = *dims.lock();
    (*recording)->offer_video(packet.payload.bytes(), static_cast<std::int64_t>(packet.pts), packet.is_key_frame,
                              packet.is_config, size, decoded_codec);
}

// Takes packets that are already waiting until the batch is full.
void fill_batch(Receiver<MediaPacket>& packets, std::vector<MediaPacket>& batch) {
    // The batch already holds one packet on entry from run(), so at most seven are added. An empty
    // and a disconnected channel both end the filling; run() tells them apart at its next wait.
    while (batch.size() < kMaxVideoBatch) {
        auto next = packets.try_recv();
        auto* packet = std::get_if<MediaPacket>(&next);
        if (!packet) return;
        batch.push_back(std::move(*packet));
    }
}

// What the loop holds between its set-up and its exit.
class VideoDecodeLoop {
public:
    VideoDecodeLoop(CodecId codec_id, VideoDecoder decoder, std::unique_ptr<VideoRegulator> regulator,
                    std::shared_ptr<VideoDims> dims, FirstFrameFlag first_frame, RecorderSlot recorder,
                    std::shared_ptr<GpuSurfaceSink> gpu_surface)
        : decoder_(std::move(decoder)),
          pool_(FramePool::create()),
          converter_(conversion_helpers()),
          regulator_(std::move(regulator)),
          dims_(std::move(dims)),
          first_frame_(std::move(first_frame)),
          recorder_(std::move(recorder)),
          gpu_surface_(std::move(gpu_surface)),
          decoded_codec_(codec_id),
          probe_pending_(codec_id == codec_id::kH264) {}

    // Until the flag is cleared (seen before a wait, after a time-out or after
    // a batch) or the channel is disconnected.
    void run(Receiver<MediaPacket>& packets, const RunningFlag& running) {
        std::vector<MediaPacket> batch;
        batch.reserve(kMaxVideoBatch);
        while (running->load()) {
            auto first = packets.recv_timeout(kVideoPacketWait);
            if (const auto* error = std::get_if<RecvError>(&first)) {
                if (*error == RecvError::Disconnected) return;
                // A time-out only leads back to the flag check, so an idle stream notices a stop
                // within about 200 ms.
                continue;
            }
            batch.push_back(std::move(std::get<MediaPacket>(first)));
            fill_batch(packets, batch);
            // With five packets waiting, indexes 0 to 3 are decoded with their output discarded
            // and index 4 is shown. The older ones cannot be skipped, because later frames may be
            // predicted from them.
            for (std::size_t i = 0; i < batch.size(); ++i) handle_packet(batch[i], i + 1 == batch.size());
            // Frees the payloads before the next wait but keeps the reserved capacity.
            batch.clear();
        }
    }

    std::uint64_t frames() const { return frames_; }

    ~VideoDecodeLoop() { converter_.finish(); }
    VideoDecodeLoop(const VideoDecodeLoop&) = delete;
    VideoDecodeLoop& operator=(const VideoDecodeLoop&) = delete;

    // In the exit's order: the frame in flight, the regulator (and its
    // texture reference), the frame pool and the decoder, then the shared
    // handles.
    void release() {
        // The frame in flight is delivered first: it needs the regulator.
        converter_.finish();
        if (regulator_) regulator_->stop();
        regulator_.reset();
        pool_.reset();
        decoder_.reset();
        converter_.stop();
        gpu_surface_.reset();
        recorder_.reset();
        first_frame_.reset();
        dims_.reset();
    }

private:
    void handle_packet(const MediaPacket& packet, bool last_of_batch) {
        // The probe goes first, so the packet that opens a recording already
        // carries the codec that is really decoded.
        if (probe_pending_ && (packet.is_config || packet.is_key_frame)) {
            probe_pending_ = false;
            if (payload_announces_hevc(packet.payload.bytes())) switch_to_hevc();
        }
        record_packet(recorder_, *dims_, packet, decoded_codec_);
        FrameSink sink{gpu_surface_,
                       frames_,
                       dims_,
                       first_frame_,
                       pool_,
                       kBgraOutput,
                       decoder_->has_hardware_device() || decoder_->last_frame_was_hardware(),
                       *regulator_,
                       static_cast<std::int64_t>(packet.pts),
                       static_cast<std::int64_t>(packet.receive_time_us),
                       converter_,
                       in_flight_};
        const bool discard = !last_of_batch;
        if (auto decoded = decoder_->decode(packet.payload.bytes(), discard, sink); !decoded) {
            log_error(kVideo, "FFmpeg decode error: {}", decoded.error().debug());
        }
    }

    // A failed HEVC decoder leaves the current one in place, silently.
    void switch_to_hevc() {
        log_info(kVideo, "Detected H.265 (HEVC) stream; switching to H.265 decoder");
        auto hevc = VideoDecoder::create(AV_CODEC_ID_HEVC);
        if (!hevc) return;
        converter_.finish();  // the frame in flight belongs to the old decoder
        decoder_.reset();
        decoder_.emplace(std::move(*hevc));
        decoded_codec_ = codec_id::kH265;
        if (gpu_surface_) decoder_->set_zero_copy(true);
    }

    std::optional<VideoDecoder> decoder_;
    std::shared_ptr<FramePool> pool_;
    // Before the converter: its helpers may deliver into it until they end.
    FrameInFlight in_flight_;
    FrameConverter converter_;
    std::unique_ptr<VideoRegulator> regulator_;
    std::shared_ptr<VideoDims> dims_;
    FirstFrameFlag first_frame_;
    RecorderSlot recorder_;
    std::shared_ptr<GpuSurfaceSink> gpu_surface_;
    std::uint64_t frames_ = 0;
    CodecId decoded_codec_;
    bool probe_pending_;
};

}  // namespace

AVCodecID ffmpeg_decoder_for(CodecId codec_id) {
    switch (codec_id) {
        case codec_id::kAv1:
            return AV_CODEC_ID_AV1;
        case codec_id::kH265:
            return AV_CODEC_ID_HEVC;
        // An unknown id also gets the H.264 decoder, but it is not probed for HEVC, since the
        // probe is armed only when the id itself is kH264.
        default:
            return AV_CODEC_ID_H264;
    }
}

VideoDecodeThreadValues::VideoDecodeThreadValues(Receiver<MediaPacket> packets_in, CodecId codec_id_in,
                                                 RunningFlag running_in, LatestFrameSlotHandle slot_in,
                                                 SharedTexture texture_in, std::shared_ptr<VideoDims> dims_in,
                                                 FirstFrameFlag first_frame_in, RecorderSlot recorder_in,
                                                 std::shared_ptr<GpuSurfaceSink> gpu_surface_in)
    : packets(std::move(packets_in)),
      codec_id(codec_id_in),
      running(std::move(running_in)),
      slot(std::move(slot_in)),
      texture(std::move(texture_in)),
      dims(std::move(dims_in)),
      first_frame(std::move(first_frame_in)),
      recorder(std::move(recorder_in)),
      gpu_surface(std::move(gpu_surface_in)) {}

// Once the thread body has moved the texture out, the pointer is null and this call does nothing.
VideoDecodeThreadValues::~VideoDecodeThreadValues() { release_texture_on_main_thread(texture); }

void video_decode_thread_main(VideoDecodeThreadValues& values) {
    platform::raise_current_thread_priority();
    log_info(kVideo, "Video decode thread started");
    auto ended = run_video_decode_loop(values.codec_id, std::move(values.packets), std::move(values.running),
                                       std::move(values.slot), std::move(values.texture), std::move(values.dims),
                                       std::move(values.first_frame), std::move(values.recorder),
                                       std::move(values.gpu_surface));
    if (!ended) log_error(kVideo, "Video decode loop terminated: {}", ended.error().debug());
}

Status run_video_decode_loop(CodecId codec_id, Receiver<MediaPacket> packets, RunningFlag running,
                             LatestFrameSlotHandle slot, SharedTexture texture, std::shared_ptr<VideoDims> dims,
                             FirstFrameFlag first_frame, RecorderSlot recorder,
                             std::shared_ptr<GpuSurfaceSink> gpu_surface) {
    log_info(kVideo, "Initializing FFmpeg decoder for codec 0x{:08X}...", codec_id);
    auto decoder = VideoDecoder::create(ffmpeg_decoder_for(codec_id));
    if (!decoder) {
        // Letting the parameter simply go out of scope would drop the reference on this thread
        // instead of the main one.
        release_texture_on_main_thread(texture);
        return fail(std::move(decoder.error()));
    }
    log_info(kVideo, "Decoder initialized: hw_accel={}", decoder->has_hardware_device());
    if (gpu_surface) {
        decoder->set_zero_copy(true);
        log_info(kVideo,
                 "Direct3D 11 Zero-Copy Surface Pipeline active: av_hwframe_transfer_data & CPU color conversion "
                 "bypassed");
    }

    // The slot and the texture move into the regulator, while `dims` and `first_frame` are copied
    // because the loop needs them as well.
    auto regulator = VideoRegulator::start(kNoDelaySeconds, kNoDelayNanoseconds, kFirstFrameAtOnce,
                                           kRegulatorQueueBound, std::move(slot), std::move(texture), dims,
                                           first_frame);
    VideoDecodeLoop loop(codec_id, std::move(*decoder), std::move(regulator), std::move(dims),
                         std::move(first_frame), std::move(recorder), std::move(gpu_surface));
    log_info(kVideo, "Entering main video decode loop");
    // The channel is only lent to the loop, so it stays open until the release steps below are
    // done.
    loop.run(packets, running);

    // A flag that is still set points to a disconnected channel as the reason for leaving.
    log_info(kVideo, "Video loop exited. Total frames decoded: {}, running={}", loop.frames(), running->load());
    // Called explicitly because the destructor would go in reverse order of declaration, with the
    // shared handles before the regulator.
    loop.release();
    running.reset();
    {
        // The demux thread ends at its next hand-over once this is gone.
        [[maybe_unused]] auto gone = std::move(packets);
    }
    return {};
}

}  // namespace kest

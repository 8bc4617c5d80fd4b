/*
 * Muxes compressed packets through FFmpeg, holding back output until the video side is ready.
 * create describes the streams and opens the file, but the header waits for write_video_packet,
 * which also fixes the time origin in pts_base_. write_audio_packet depends on both and drops
 * media that comes before them. Both writers end in write_media_packet, which converts times and
 * hands the packet to the muxer. finalize, reached from the destructor and from move assignment,
 * closes the file.
 */
#include "scrcpy/recorder/mp4_recorder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace kest {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannels = 2;

// FFmpeg's readers may look this far past the end of extradata.
constexpr std::size_t kExtradataPadding = 64;
static_assert(kExtradataPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

// AudioSpecificConfig of AAC-LC, 48000 Hz, 2 channels.
constexpr std::array<std::uint8_t, 2> kDefaultAacConfig{0x11, 0x90};

// Opus identification header: version 1, 2 channels, no pre-skip, 48000 Hz,
// no gain, mapping family 0.
constexpr std::array<std::uint8_t, 19> kDefaultOpusHead{
    'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0xBB, 0x00, 0x00, 0, 0, 0};

AVCodecID video_codec_for(CodecId codec) {
    switch (codec) {
        case codec_id::kH265: return AV_CODEC_ID_HEVC;
        case codec_id::kAv1: return AV_CODEC_ID_AV1;
        default: return AV_CODEC_ID_H264;
    }
}

std::optional<AVCodecID> recordable_audio_codec(std::optional<CodecId> codec) {
    if (codec == codec_id::kAac) return AV_CODEC_ID_AAC;
    if (codec == codec_id::kOpus) return AV_CODEC_ID_OPUS;
    return std::nullopt;
}

// Installs a padded copy of `data`; an allocation failure leaves the stream
// without extradata.
void install_extradata(AVCodecParameters* par, std::span<const std::uint8_t> data) {
    // extradata_size is an int, so larger data is refused. The old pointer is overwritten without
    // being freed, so extradata must be empty on entry; the new block belongs to par.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kExtradataPadding) return;
    auto* block = static_cast<std::uint8_t*>(av_mallocz(data.size() + kExtradataPadding));
    if (block == nullptr) return;
    if (!data.empty()) std::memcpy(block, data.data(), data.size());
    par->extradata = block;
    par->extradata_size = static_cast<int>(data.size());
}

// Clears pointer and size together, so the stream stays consistent if the install that follows
// fails.
void drop_extradata(AVCodecParameters* par) {
    av_freep(&par->extradata);
    par->extradata_size = 0;
}

// c_str() ends at the first NUL for FFmpeg, so without this check a path of a, NUL, b.mp4 would
// open a file named a; here it fails with position 1.
Status check_no_nul(const std::string& path) {
    const auto nul = path.find('\0');
    if (nul != std::string::npos) return failf("nul byte found in provided data at position: {}", nul);
    return {};
}

}  // namespace

Result<Mp4Recorder> Mp4Recorder::create(const std::string& path, CodecId video_codec, std::uint32_t width,
                                        std::uint32_t height, std::optional<CodecId> audio_codec,
                                        std::optional<std::vector<std::uint8_t>> audio_config) {
    if (auto ok = check_no_nul(path); !ok) return fail(ok.error());

    AVFormatContext* raw = nullptr;
    const int alloc_result = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    AvFormatContextPtr output(raw);
    if (alloc_result < 0 || !output) {
        return failf("Failed to allocate FFmpeg output format context (code {})", alloc_result);
    }

    Mp4Recorder recorder;
    recorder.width_ = width;
    recorder.height_ = height;

    // A stream that cannot be created keeps its index at -1, and the writers then ignore its
    // packets.
    if (AVStream* video = avformat_new_stream(output.get(), nullptr)) {
        video->time_base = kMicroseconds;
        AVCodecParameters* par = video->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = video_codec_for(video_codec);
        // Dimensions from the device are u32; FFmpeg keeps ints.
        par->width = static_cast<int>(std::min<std::uint32_t>(width, std::numeric_limits<int>::max()));
        par->height = static_cast<int>(std::min<std::uint32_t>(height, std::numeric_limits<int>::max()));
        recorder.video_stream_ = video->index;
    }

    if (const auto audio_id = recordable_audio_codec(audio_codec)) {
        if (AVStream* audio = avformat_new_stream(output.get(), nullptr)) {
            audio->time_base = kMicroseconds;
            AVCodecParameters* par = audio->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = *audio_id;
            par->sample_rate = kAudioSampleRate;
            av_channel_layout_default(&par->ch_layout, kAudioChannels);
            if (audio_config) {
                install_extradata(par, *audio_config);
            } else if (*audio_id == AV_CODEC_ID_AAC) {
                install_extradata(par, kDefaultAacConfig);
            } else {
                install_extradata(par, kDefaultOpusHead);
            }
            recorder.audio_stream_ = audio->index;
        }
    }

    // Opened last, so earlier failures leave no file behind. Once this succeeds nothing may fail
    // before output_ takes the context, because the deleter frees the context without closing pb.
    const int open_result = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (open_result < 0) return failf("Failed to open output file {} (code {})", path, open_result);

    recorder.output_ = std::move(output);
    return recorder;
}

// The source loses its output_, so its own finalize does nothing and only the new owner writes the
// trailer.
Mp4Recorder::Mp4Recorder(Mp4Recorder&& other) noexcept
    : output_(std::move(other.output_)),
      pts_base_(other.pts_base_),
      last_video_pts_(other.last_video_pts_),
      last_audio_pts_(other.last_audio_pts_),
      video_stream_(other.video_stream_),
      audio_stream_(other.audio_stream_),
      width_(other.width_),
      height_(other.height_),
      header_written_(other.header_written_) {}

Mp4Recorder& Mp4Recorder::operator=(Mp4Recorder&& other) noexcept {
    if (this != &other) {
        // Replacing output_ directly would free the current muxer with no trailer and an open
        // file. The self check matters because finalize would destroy the very recording being
        // assigned.
        finalize();
        output_ = std::move(other.output_);
        pts_base_ = other.pts_base_;
        last_video_pts_ = other.last_video_pts_;
        last_audio_pts_ = other.last_audio_pts_;
        video_stream_ = other.video_stream_;
        audio_stream_ = other.audio_stream_;
        width_ = other.width_;
        height_ = other.height_;
        header_written_ = other.header_written_;
    }
    return *this;
}

void Mp4Recorder::finalize() {
    if (!output_) return;
    // The trailer goes through pb, so it must precede the close, and pb lives in the context, so
    // the reset comes last. An empty output_ then makes later calls return at once.
    if (header_written_) av_write_trailer(output_.get());
    // The file was opened here whatever the muxer, so it is closed here too.
    if (output_->pb != nullptr) avio_closep(&output_->pb);
    output_.reset();
}

void Mp4Recorder::update_video_size(std::uint32_t width, std::uint32_t height) {
    if (header_written_ || !output_ || video_stream_ < 0) return;
    width_ = width;
    height_ = height;
    AVCodecParameters* par = output_->streams[video_stream_]->codecpar;
    par->width = static_cast<int>(std::min<std::uint32_t>(width, std::numeric_limits<int>::max()));
    par->height = static_cast<int>(std::min<std::uint32_t>(height, std::numeric_limits<int>::max()));
}

Status Mp4Recorder::write_video_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key,
                                       bool config) {
    if (!output_ || video_stream_ < 0) return {};

    if (!header_written_) {
        // Packets dropped here count as success: a decoder could not start from a delta frame, and
        // the header needs a size.
        if (!key && !config) return {};
        if (width_ == 0 || height_ == 0) return {};
        AVCodecParameters* par = output_->streams[video_stream_]->codecpar;
        // Extradata comes from the packet that opens the file: a configuration packet, or the
        // whole key frame if none came first. After a failed header it stays in place for the next
        // attempt.
        if (!data.empty() && par->extradata == nullptr) install_extradata(par, data);
        const int header_result = avformat_write_header(output_.get(), nullptr);
        if (header_result < 0) return failf("Failed to write MP4 header (code {})", header_result);
        header_written_ = true;
        // A configuration packet only opens the file; the first key frame
        // is the first packet and sets the time origin.
        if (config || pts_us < 0) return {};
    } else if (pts_us < 0) {
        return {};
    }

    std::int64_t relative = 0;
    // -1 means no origin yet, which no accepted time can equal since negative ones were turned
    // away above. With a first packet at 500000 its relative time is 0; one at 533333 gets 33333,
    // and one at 490000 is dropped.
    if (pts_base_ == -1) {
        pts_base_ = pts_us;
    } else {
        relative = pts_us - pts_base_;
        if (relative < 0) return {};
    }
    write_media_packet(video_stream_, data, relative, key, last_video_pts_);
    return {};
}

Status Mp4Recorder::write_audio_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config) {
    if (!output_ || audio_stream_ < 0) return {};

    if (config) {
        if (header_written_) return {};
        AVCodecParameters* par = output_->streams[audio_stream_]->codecpar;
        drop_extradata(par);
        install_extradata(par, data);
        return {};
    }

    // Audio is not buffered while waiting for video: with an origin of 500000, a packet at 480000
    // is lost and one at 510000 lands at 10000.
    if (!header_written_ || pts_us < 0 || pts_base_ == -1) return {};
    const std::int64_t relative = pts_us - pts_base_;
    if (relative < 0) return {};
    write_media_packet(audio_stream_, data, relative, false, last_audio_pts_);
    return {};
}

void Mp4Recorder::write_media_packet(int stream_index, std::span<const std::uint8_t> data,
                                     std::int64_t relative_us, bool key, std::int64_t& last_pts) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
    AvPacketPtr packet(av_packet_alloc());
    if (!packet) return;
    if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return;
    if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
    packet->stream_index = stream_index;
    packet->pts = relative_us;
    packet->dts = relative_us;
    if (key) packet->flags |= AV_PKT_FLAG_KEY;

    // avformat_write_header may have replaced the time base asked for in create, so it is read
    // from the stream here. At 1/90000, 33333 microseconds round to 3000 ticks.
    av_packet_rescale_ts(packet.get(), kMicroseconds, output_->streams[stream_index]->time_base);
    // A time that does not fit the stream's time base cannot be placed.
    if (packet->pts == AV_NOPTS_VALUE) return;

    // last_pts refers to the stream's own member and counts in its time base, with -1 for no
    // packet yet. After 3000, a packet at 2990 is moved to 3001; at the largest value there is no
    // room to move, so the packet is dropped.
    if (last_pts != -1 && packet->pts <= last_pts) {
        if (last_pts == std::numeric_limits<std::int64_t>::max()) return;
        packet->pts = last_pts + 1;
        packet->dts = packet->pts;
    }
    last_pts = packet->pts;

    // FFmpeg takes over the packet's data and may hold it to interleave the streams by dts; the
    // unique_ptr is left to free an empty packet.
    av_interleaved_write_frame(output_.get(), packet.get());
}

}  // namespace kest

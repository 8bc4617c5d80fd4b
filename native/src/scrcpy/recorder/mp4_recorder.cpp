#include "scrcpy/recorder/mp4_recorder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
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

// FFmpeg opens any URL it knows ("pipe:1", "tcp://…", "http://…"); a
// recording goes to a local file only, so nothing else is even tried.
constexpr char kLocalFilesOnly[] = "file";

Status check_local_file(const std::string& path) {
    const char* protocol = avio_find_protocol_name(path.c_str());
    if (protocol != nullptr && std::string_view(protocol) == kLocalFilesOnly) return {};
    return failf("Recording path is not a local file: '{}'", path);
}

Status check_something_to_record(std::optional<CodecId> video_codec, std::optional<CodecId> audio_codec) {
    if (video_codec || recordable_audio_codec(audio_codec)) return {};
    if (!audio_codec) return fail("Nothing to record: the session has neither video nor audio");
    return failf("Nothing to record: the session has no video, and its {} audio cannot be recorded (only AAC and "
                 "Opus can)",
                 codec_name(*audio_codec));
}

Status open_local_file(AVFormatContext& output, const std::string& path) {
    // The muxer's own opens (for example an image sequence) obey the same list.
    output.protocol_whitelist = av_strdup(kLocalFilesOnly);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kLocalFilesOnly, 0);
    const int result = avio_open2(&output.pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (result < 0) return failf("Failed to open output file {} (code {})", path, result);
    return {};
}

// Sampling frequencies by index, as an AudioSpecificConfig codes them.
constexpr std::array<int, 13> kAacSampleRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

// Reads MSB-first bit fields; answers 0 past the end.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint32_t read(int bits) {
        std::uint32_t value = 0;
        for (int i = 0; i < bits; ++i, ++position_) {
            const std::size_t byte = position_ / 8;
            const int bit = (byte < data_.size()) ? (data_[byte] >> (7 - position_ % 8)) & 1 : 0;
            value = (value << 1) | static_cast<std::uint32_t>(bit);
        }
        return value;
    }
    bool overran() const { return position_ > data_.size() * 8; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

struct AudioFormat {
    int sample_rate = kAudioSampleRate;
    int channels = kAudioChannels;
};

// The rate and channel count an AudioSpecificConfig announces; the 48 kHz
// stereo default where it announces none that a container can carry.
AudioFormat aac_format(std::span<const std::uint8_t> config) {
    AudioFormat format;
    BitReader bits(config);
    if (bits.read(5) == 31) bits.read(6);  // escaped object type
    const std::uint32_t rate_index = bits.read(4);
    const int rate = rate_index == 15 ? static_cast<int>(bits.read(24))
                     : rate_index < kAacSampleRates.size() ? kAacSampleRates[rate_index]
                                                           : 0;
    const std::uint32_t channel_config = bits.read(4);
    if (bits.overran()) return format;
    if (rate > 0) format.sample_rate = rate;
    if (channel_config >= 1 && channel_config <= 6) format.channels = static_cast<int>(channel_config);
    if (channel_config == 7) format.channels = 8;
    return format;
}

// Opus always decodes at 48 kHz; the identification header gives the channels.
AudioFormat opus_format(std::span<const std::uint8_t> head) {
    AudioFormat format;
    constexpr std::string_view kMagic = "OpusHead";
    if (head.size() >= kDefaultOpusHead.size() && std::equal(kMagic.begin(), kMagic.end(), head.begin()) &&
        head[9] != 0) {
        format.channels = head[9];
    }
    return format;
}

// The stream's extradata and the format it describes.
void set_audio_config(AVCodecParameters* par, std::span<const std::uint8_t> config) {
    drop_extradata(par);
    install_extradata(par, config);
    const AudioFormat format = par->codec_id == AV_CODEC_ID_AAC ? aac_format(config) : opus_format(config);
    par->sample_rate = format.sample_rate;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, format.channels);
}

int clamp_dimension(std::uint32_t value) {
    // Dimensions from the device are u32; FFmpeg keeps ints.
    return static_cast<int>(std::min<std::uint32_t>(value, std::numeric_limits<int>::max()));
}

// Spacing given to a stream's last packet when it is also its first.
constexpr std::int64_t kLonePacketDurationUs = 20'000;

}  // namespace

Result<Mp4Recorder> Mp4Recorder::create(const std::string& path, std::optional<CodecId> video_codec,
                                        std::uint32_t width, std::uint32_t height,
                                        std::optional<CodecId> audio_codec,
                                        std::optional<std::vector<std::uint8_t>> audio_config) {
    if (auto ok = check_no_nul(path); !ok) return fail(ok.error());
    if (auto ok = check_local_file(path); !ok) return fail(ok.error());
    if (auto ok = check_something_to_record(video_codec, audio_codec); !ok) return fail(ok.error());

    AVFormatContext* raw = nullptr;
    const int alloc_result = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    AvFormatContextPtr output(raw);
    if (alloc_result < 0 || !output) {
        return failf("Failed to allocate FFmpeg output format context (code {})", alloc_result);
    }

    Mp4Recorder recorder;
    recorder.width_ = width;
    recorder.height_ = height;
    recorder.scratch_.reset(av_packet_alloc());
    recorder.video_.held.reset(av_packet_alloc());
    recorder.audio_.held.reset(av_packet_alloc());
    if (!recorder.scratch_ || !recorder.video_.held || !recorder.audio_.held) return fail("Failed to alloc AVPacket");

    if (video_codec) {
        if (AVStream* video = avformat_new_stream(output.get(), nullptr)) {
            video->time_base = kMicroseconds;
            AVCodecParameters* par = video->codecpar;
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->codec_id = video_codec_for(*video_codec);
            par->width = clamp_dimension(width);
            par->height = clamp_dimension(height);
            recorder.video_.index = video->index;
        }
    }

    if (const auto audio_id = recordable_audio_codec(audio_codec)) {
        if (AVStream* audio = avformat_new_stream(output.get(), nullptr)) {
            audio->time_base = kMicroseconds;
            AVCodecParameters* par = audio->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = *audio_id;
            if (audio_config) {
                set_audio_config(par, *audio_config);
            } else if (*audio_id == AV_CODEC_ID_AAC) {
                set_audio_config(par, kDefaultAacConfig);
            } else {
                set_audio_config(par, kDefaultOpusHead);
            }
            recorder.audio_.index = audio->index;
        }
    }

    if (auto opened = open_local_file(*output, path); !opened) return fail(opened.error());

    recorder.output_ = std::move(output);
    return recorder;
}

Mp4Recorder& Mp4Recorder::operator=(Mp4Recorder&& other) noexcept {
    if (this != &other) {
        finalize();
        output_ = std::move(other.output_);
        scratch_ = std::move(other.scratch_);
        video_ = std::move(other.video_);
        audio_ = std::move(other.audio_);
        pts_base_ = other.pts_base_;
        width_ = other.width_;
        height_ = other.height_;
        header_written_ = other.header_written_;
    }
    return *this;
}

void Mp4Recorder::finalize() {
    if (!output_) return;
    if (header_written_) {
        for (Track* track : {&video_, &audio_}) {
            if (!track->has_held) continue;
            const std::int64_t lone = std::max<std::int64_t>(
                1, av_rescale_q(kLonePacketDurationUs, kMicroseconds, output_->streams[track->index]->time_base));
            write_held(*track, track->last_duration > 0 ? track->last_duration : lone);
        }
        av_write_trailer(output_.get());
    }
    // The file was opened here whatever the muxer, so it is closed here too.
    if (output_->pb != nullptr) avio_closep(&output_->pb);
    output_.reset();
}

void Mp4Recorder::set_video_codec(CodecId codec) {
    if (header_written_ || !output_ || video_.index < 0) return;
    output_->streams[video_.index]->codecpar->codec_id = video_codec_for(codec);
}

void Mp4Recorder::update_video_size(std::uint32_t width, std::uint32_t height) {
    if (header_written_ || !output_ || video_.index < 0) return;
    width_ = width;
    height_ = height;
    AVCodecParameters* par = output_->streams[video_.index]->codecpar;
    par->width = clamp_dimension(width);
    par->height = clamp_dimension(height);
}

Status Mp4Recorder::write_header() {
    const int header_result = avformat_write_header(output_.get(), nullptr);
    if (header_result < 0) return failf("Failed to write MP4 header (code {})", header_result);
    header_written_ = true;
    return {};
}

Status Mp4Recorder::write_video_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool key,
                                       bool config) {
    if (!output_ || video_.index < 0) return {};

    if (!header_written_) {
        if (!key && !config) return {};
        if (width_ == 0 || height_ == 0) return {};
        AVCodecParameters* par = output_->streams[video_.index]->codecpar;
        if (!data.empty() && par->extradata == nullptr) install_extradata(par, data);
        if (auto written = write_header(); !written) return written;
        // A configuration packet only opens the file; the first key frame
        // is the first packet and sets the time origin.
        if (config || pts_us < 0) return {};
    } else if (pts_us < 0) {
        return {};
    }

    std::int64_t relative = 0;
    if (pts_base_ == -1) {
        pts_base_ = pts_us;
    } else {
        relative = pts_us - pts_base_;
        if (relative < 0) return {};
    }
    write_media_packet(video_, data, relative, key);
    return {};
}

Status Mp4Recorder::write_audio_packet(std::span<const std::uint8_t> data, std::int64_t pts_us, bool config) {
    if (!output_ || audio_.index < 0) return {};

    if (config) {
        if (header_written_) return {};
        set_audio_config(output_->streams[audio_.index]->codecpar, data);
        return {};
    }

    if (pts_us < 0) return {};
    const bool audio_only = video_.index < 0;
    if (!header_written_) {
        if (!audio_only) return {};
        if (auto written = write_header(); !written) return written;
    }
    if (pts_base_ == -1) {
        // With video, the first video frame sets the origin.
        if (!audio_only) return {};
        pts_base_ = pts_us;
    }
    const std::int64_t relative = pts_us - pts_base_;
    if (relative < 0) return {};
    write_media_packet(audio_, data, relative, false);
    return {};
}

void Mp4Recorder::write_media_packet(Track& track, std::span<const std::uint8_t> data, std::int64_t relative_us,
                                     bool key) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
    AVPacket* packet = scratch_.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(data.size())) < 0) return;
    if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
    packet->stream_index = track.index;
    packet->pts = relative_us;
    packet->dts = relative_us;
    if (key) packet->flags |= AV_PKT_FLAG_KEY;

    av_packet_rescale_ts(packet, kMicroseconds, output_->streams[track.index]->time_base);
    // A time that does not fit the stream's time base cannot be placed.
    if (packet->pts == AV_NOPTS_VALUE) return;

    if (track.last_pts != -1 && packet->pts <= track.last_pts) {
        if (track.last_pts == std::numeric_limits<std::int64_t>::max()) return;
        packet->pts = track.last_pts + 1;
        packet->dts = packet->pts;
    }
    track.last_pts = packet->pts;

    // The packet before this one now knows how long it lasts.
    if (track.has_held) write_held(track, packet->pts - track.held->pts);
    av_packet_move_ref(track.held.get(), packet);
    track.has_held = true;
}

void Mp4Recorder::write_held(Track& track, std::int64_t duration) {
    track.held->duration = duration;
    track.last_duration = duration;
    track.has_held = false;
    // Takes the packet's data over and leaves the packet blank.
    av_interleaved_write_frame(output_.get(), track.held.get());
}

}  // namespace kest

/*
 * Loads encoded sample streams as device-style packets and reads finished recordings back through
 * FFmpeg, so tests can compare what went in with what came out. Loading yields one codec
 * configuration packet followed by the media packets. Reading back works at two depths: demuxing
 * alone collects the container's parameters and timestamps, while decoding runs each packet
 * through a decoder and counts frames. Both keep the container's stream order, so an index from
 * one result is valid in the other. Failures to open, probe or decode come back as error results.
 */
#include "recording_fixtures.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "scrcpy/ffmpeg_ptr.h"

namespace kest::test {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr std::int64_t kVideoFrameUs = 33333;

struct InputCloser {
    // avformat_close_input wants the address of the pointer and nulls it; here that is the
    // by-value parameter, so the unique_ptr's own copy is untouched.
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Recordings are read without codec probing, which would replace the
// container's own parameters with what the bitstream says.
enum class Probe { Codecs, ContainerOnly };

Result<InputPtr> open_input(const std::string& path, Probe probe, EditList edit_list = EditList::Apply) {
    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    if (edit_list == EditList::Ignore) av_dict_set(&options, "ignore_editlist", "1", 0);
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    // Opening leaves the options it did not consume in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    // On failure avformat_open_input has already freed the context, so ownership is taken only
    // after this check.
    if (opened < 0) return failf("cannot open {} (code {})", path, opened);
    InputPtr input(raw);
    if (probe == Probe::ContainerOnly) return input;
    if (int r = avformat_find_stream_info(input.get(), nullptr); r < 0) {
        return failf("no stream info in {} (code {})", path, r);
    }
    return input;
}

Bytes extradata_of(const AVCodecParameters* par) {
    if (par->extradata == nullptr) return {};
    return Bytes(par->extradata, par->extradata + par->extradata_size);
}

}  // namespace

std::vector<std::int64_t> RecordedStream::pts_us() const {
    std::vector<std::int64_t> out;
    out.reserve(pts.size());
    // Rounds to the nearest microsecond: a pts of 512 in a 1/15360 time base becomes 33333.
    for (auto p : pts) out.push_back(av_rescale_q(p, time_base, kMicroseconds));
    return out;
}

Result<DeviceStream> load_device_stream(const std::string& file_name, std::int64_t first_pts_us) {
    const std::string path = std::string(KEST_RECORDER_STREAM_DIR) + "/" + file_name;
    // A raw elementary stream has no container header, so its dimensions and extradata are known
    // only after probing.
    auto input = open_input(path, Probe::Codecs);
    if (!input) return fail(input.error());
    AVFormatContext* ctx = input->get();
    if (ctx->nb_streams != 1) return failf("{} has {} streams", path, ctx->nb_streams);
    const AVStream* stream = ctx->streams[0];

    DeviceStream out;
    out.width = stream->codecpar->width;
    out.height = stream->codecpar->height;
    // The configuration goes first, with pts -1, key false and config true; media packets
    // therefore start at index 1.
    out.packets.push_back({extradata_of(stream->codecpar), -1, false, true});
    if (out.packets.front().data.empty()) return failf("{} carries no codec configuration", path);

    const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    AvPacketPtr packet(av_packet_alloc());
    std::int64_t audio_origin = AV_NOPTS_VALUE;
    while (av_read_frame(ctx, packet.get()) >= 0) {
        DevicePacket device;
        device.data.assign(packet->data, packet->data + packet->size);
        device.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (video) {
            // Video times are counted, not read from the file. The size still excludes this packet
            // but includes the configuration, hence the minus one: from 1000000 the first three
            // frames get 1000000, 1033333 and 1066666.
            device.pts_us = first_pts_us + static_cast<std::int64_t>(out.packets.size() - 1) * kVideoFrameUs;
        } else {
            const std::int64_t pts = av_rescale_q(packet->pts, stream->time_base, kMicroseconds);
            // The first audio packet sets the origin, so audio keeps its own spacing but starts at
            // first_pts_us: source times 20000 and 40000 with a start of 1000000 become 1000000
            // and 1020000.
            if (audio_origin == AV_NOPTS_VALUE) audio_origin = pts;
            device.pts_us = first_pts_us + pts - audio_origin;
        }
        out.packets.push_back(std::move(device));
        av_packet_unref(packet.get());
    }
    // The configuration packet counts as one, so fewer than two means no media was read.
    if (out.packets.size() < 2) return failf("{} has no packets", path);
    return out;
}

Result<Recording> read_recording(const std::filesystem::path& path, EditList edit_list) {
    auto input = open_input(path.string(), Probe::ContainerOnly, edit_list);
    if (!input) return fail(input.error());
    AVFormatContext* ctx = input->get();

    Recording out;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* stream = ctx->streams[i];
        RecordedStream recorded;
        recorded.type = stream->codecpar->codec_type;
        recorded.codec = stream->codecpar->codec_id;
        recorded.width = stream->codecpar->width;
        recorded.height = stream->codecpar->height;
        recorded.extradata = extradata_of(stream->codecpar);
        recorded.time_base = stream->time_base;
        out.streams.push_back(std::move(recorded));
    }
    AvPacketPtr packet(av_packet_alloc());
    while (av_read_frame(ctx, packet.get()) >= 0) {
        // Timestamps stay in the stream's own time base and in the order the demuxer delivers
        // them; pts_us() converts them.
        out.streams.at(static_cast<std::size_t>(packet->stream_index)).pts.push_back(packet->pts);
        av_packet_unref(packet.get());
    }
    return out;
}

Result<std::vector<DecodedStream>> decode_recording(const std::filesystem::path& path) {
    auto input = open_input(path.string(), Probe::Codecs);
    if (!input) return fail(input.error());
    AVFormatContext* ctx = input->get();
    std::vector<AvCodecContextPtr> decoders;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (codec == nullptr) return failf("no decoder for stream {}", i);
        AvCodecContextPtr decoder(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0 ||
            avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            return failf("cannot open the decoder of stream {}", i);
        }
        decoders.push_back(std::move(decoder));
    }
    // One entry per container stream, in the same order as the decoders, so packet->stream_index
    // addresses both.
    std::vector<DecodedStream> out(decoders.size());
    AvFramePtr frame(av_frame_alloc());
    // Takes every frame that is ready, as one packet may give none or several. EAGAIN (more input
    // needed) and EOF (flush complete) are the normal ends, not errors.
    auto drain = [&](std::size_t index) -> Status {
        for (;;) {
            const int r = avcodec_receive_frame(decoders[index].get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return failf("decode error {} in stream {}", r, index);
            ++out[index].frames;
            out[index].sample_rate = frame->sample_rate;
            out[index].channels = frame->ch_layout.nb_channels;
            av_frame_unref(frame.get());
        }
    };
    AvPacketPtr packet(av_packet_alloc());
    while (av_read_frame(ctx, packet.get()) >= 0) {
        const auto index = static_cast<std::size_t>(packet->stream_index);
        const int sent = avcodec_send_packet(decoders[index].get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0) return failf("send error {} in stream {}", sent, index);
        // Emptying the decoder after each packet leaves it ready to accept the next; with frames
        // still pending, a send could return EAGAIN and be reported as an error.
        if (auto ok = drain(index); !ok) return fail(ok.error());
    }
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        // A null packet starts the flush, which releases frames the decoder held back for
        // reordering or delay. Without it the frame count could fall short of the packet count.
        avcodec_send_packet(decoders[i].get(), nullptr);
        if (auto ok = drain(i); !ok) return fail(ok.error());
    }
    return out;
}

Result<int> decode_recorded_video(const std::filesystem::path& path) {
    // Decoded streams carry no media type, so the recording is also demuxed to find which index is
    // video. The first video stream decides the result, even when it decoded to 0 frames.
    auto recording = read_recording(path);
    if (!recording) return fail(recording.error());
    auto decoded = decode_recording(path);
    if (!decoded) return fail(decoded.error());
    for (std::size_t i = 0; i < recording->streams.size(); ++i) {
        if (recording->streams[i].type == AVMEDIA_TYPE_VIDEO) return decoded->at(i).frames;
    }
    return fail("no video stream");
}

}  // namespace kest::test

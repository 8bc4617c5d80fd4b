/*
 * Demuxes a container file with libavformat and copies out one audio stream's packets, so the
 * result outlives the FFmpeg objects it came from.
 */
#include "support/device_streams.h"

#include <memory>

#include "scrcpy/ffmpeg_ptr.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kest::test {

// An unreadable file, missing audio and a clip without packets all give nullopt. Entry i of pts_us
// belongs to entry i of packets.
std::optional<AudioPackets> read_audio_packets(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    struct Closer {
        void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
    };
    std::unique_ptr<AVFormatContext, Closer> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVStream* stream = input->streams[index];

    AudioPackets clip;
    const auto* par = stream->codecpar;
    clip.config.assign(par->extradata, par->extradata + par->extradata_size);
    AvPacketPtr packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            clip.packets.emplace_back(packet->data, packet->data + packet->size);
            // Rescales from the stream's time base to microseconds: with a base of 1/48000, a pts
            // of 960 becomes 20000.
            clip.pts_us.push_back(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000}));
        }
        // The packet object is reused, so its buffer is released after each read, including
        // packets of other streams.
        av_packet_unref(packet.get());
    }
    if (clip.packets.empty()) return std::nullopt;
    return clip;
}

}  // namespace kest::test

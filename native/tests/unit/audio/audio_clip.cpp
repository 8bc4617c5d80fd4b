/*
 * Loads an encoded audio clip through FFmpeg's demuxer and estimates the pitch of decoded stereo
 * samples. The reader keeps the codec configuration, the packets and their timestamps apart, so
 * tests can feed them to a decoder themselves.
 */
#include "audio_clip.h"

#include "scrcpy/ffmpeg_ptr.h"

namespace kest::testing {

std::string audio_clip_path(const std::string& name) { return std::string(KEST_AUDIO_CLIPS_DIR) + "/" + name; }

Result<AudioClip> read_audio_clip(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return failf("cannot open {}", path);
    struct Closer {
        void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
    };
    // Ownership starts here because avformat_open_input frees the context itself when it fails.
    std::unique_ptr<AVFormatContext, Closer> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return failf("no stream info in {}", path);
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return failf("no audio stream in {}", path);
    const AVStream* stream = input->streams[index];

    AudioClip clip;
    const auto* par = stream->codecpar;
    clip.config.assign(par->extradata, par->extradata + par->extradata_size);
    AvPacketPtr packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            clip.packets.emplace_back(packet->data, packet->data + packet->size);
            // Timestamps become microseconds: 20 in a 1/1000 time base gives 20000.
            clip.pts_us.push_back(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000}));
        }
        av_packet_unref(packet.get());
    }
    if (clip.packets.empty()) return failf("no packets in {}", path);
    return clip;
}

double tone_frequency(const std::vector<std::int16_t>& stereo, int channel) {
    // With hysteresis, so coding noise around silence does not count, and
    // measured from the first crossing to the last, so a lossy clip's silent
    // priming and tail do not dilute it.
    constexpr int kHysteresis = 512;
    std::size_t crossings = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    bool below = false;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const int sample = stereo[2 * i + channel];
        if (sample < -kHysteresis) below = true;
        // One crossing needs a sample under -512 followed by one at 512 or more, so it counts once
        // per period.
        if (below && sample >= kHysteresis) {
            if (crossings++ == 0) first = i;
            last = i;
            below = false;
        }
    }
    // Fewer than two crossings span no full period, and the division below would have a zero
    // divisor.
    if (crossings < 2) return 0.0;
    // Assumes 48 kHz input: 441 crossings spread over 48000 frames enclose 440 periods, giving 440
    // Hz.
    return static_cast<double>(crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

}  // namespace kest::testing

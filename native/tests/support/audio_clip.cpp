#include "support/audio_clip.h"

#include "support/device_streams.h"

namespace kest::testing {

std::string audio_clip_path(const std::string& name) { return std::string(KEST_AUDIO_CLIPS_DIR) + "/" + name; }

Result<AudioClip> read_audio_clip(const std::string& path) {
    auto read = test::read_audio_packets(path);
    if (!read) return failf("no audio packets in {}", path);
    return std::move(*read);
}

std::vector<std::uint8_t> raw_pcm(std::size_t samples, std::int16_t value) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    return bytes;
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
        if (below && sample >= kHysteresis) {
            if (crossings++ == 0) first = i;
            last = i;
            below = false;
        }
    }
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

}  // namespace kest::testing

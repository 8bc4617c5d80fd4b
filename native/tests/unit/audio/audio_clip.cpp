#include "audio_clip.h"

#include "support/device_streams.h"

namespace kest::testing {

std::string audio_clip_path(const std::string& name) { return std::string(KEST_AUDIO_CLIPS_DIR) + "/" + name; }

Result<AudioClip> read_audio_clip(const std::string& path) {
    auto read = test::read_audio_packets(path);
    if (!read) return failf("no audio packets in {}", path);
    return std::move(*read);
}

double tone_frequency(const std::vector<std::int16_t>& stereo, int channel) {
    std::size_t crossings = 0;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 1; i < frames; ++i) {
        if (stereo[2 * (i - 1) + channel] < 0 && stereo[2 * i + channel] >= 0) ++crossings;
    }
    return frames ? static_cast<double>(crossings) * 48000.0 / static_cast<double>(frames) : 0.0;
}

}  // namespace kest::testing

#pragma once

// Real encoded audio for the tests: the packets of a clip made by the
// stream generator, with the codec configuration the device would send first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/device_streams.h"

namespace kest::testing {

using AudioClip = test::AudioPackets;

// Path of a clip from the generator's output folder.
std::string audio_clip_path(const std::string& name);

Result<AudioClip> read_audio_clip(const std::string& path);

// `samples` 16-bit samples of one value, little-endian: raw PCM as the
// device sends it.
std::vector<std::uint8_t> raw_pcm(std::size_t samples, std::int16_t value);

// The frequency of a tone in one channel of interleaved 48 kHz stereo, from
// its rising zero crossings.
double tone_frequency(const std::vector<std::int16_t>& stereo, int channel);

}  // namespace kest::testing

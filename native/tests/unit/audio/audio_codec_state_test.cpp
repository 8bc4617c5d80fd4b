/*
 * Checks the audio decoder state by feeding it encoded clips, raw PCM bytes and broken input, then
 * inspecting the samples it returns. Clip tests read a file, open a state for its codec, send the
 * configuration and then the packets, gathering the output after each call. Frame count and
 * measured pitch together reveal a wrong sample rate or channel layout. The remaining tests cover
 * configuration handling, recovery from garbage, raw sample conversion and the error messages for
 * codecs that cannot be opened.
 */
#include "scrcpy/audio/audio_codec_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/audio_clip.h"
#include "scrcpy/media_types.h"

namespace kest {
namespace {

// The clip is a bare file name that audio_clip_path resolves; the codec must match what the file
// holds, since the state is opened from it and not from the file.
struct ClipCase {
    const char* clip;
    CodecId codec;
};

class DecodesClip : public ::testing::TestWithParam<ClipCase> {};

// Whatever the source's rate and channel count, one second of a 440 Hz tone
// must come out as one second of 48 kHz stereo with both channels alike.
TEST_P(DecodesClip, ToOneSecondOf48kHzStereo) {
    const auto& c = GetParam();
    auto clip = testing::read_audio_clip(testing::audio_clip_path(c.clip));
    ASSERT_TRUE(clip) << clip.error().debug();
    auto state = AudioCodecState::open(c.codec);
    ASSERT_TRUE(state) << state.error().debug();

    EXPECT_EQ(state->decode_packet(clip->config, true), 0u) << "a configuration packet is not decoded";
    std::vector<std::int16_t> all;
    for (const auto& packet : clip->packets) {
        const std::size_t n = state->decode_packet(packet, false);
        // The return value counts single interleaved samples, not frames, and samples() holds just
        // the latest packet's output, so it has to be copied out before the next call.
        ASSERT_EQ(n, state->samples().size());
        ASSERT_EQ(n % 2, 0u) << "samples come in stereo pairs";
        all.insert(all.end(), state->samples().begin(), state->samples().end());
    }

    const double frames = static_cast<double>(all.size()) / 2.0;
    // The margin of 3000 frames is 62.5 ms. A 44.1 kHz source passed through without resampling
    // would give about 44100 frames and fall outside it.
    EXPECT_NEAR(frames, 48000.0, 3000.0);
    EXPECT_NEAR(testing::tone_frequency(all, 0), 440.0, 6.0);
    // Equal channels alone would also hold for silence, so this demands more than 10000 frames,
    // roughly 0.2 s, with a left sample beyond 2000 in magnitude.
    int loud = 0;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        ASSERT_LE(std::abs(all[i] - all[i + 1]), 16) << "left and right differ at frame " << i / 2;
        if (std::abs(all[i]) > 2000) ++loud;
    }
    EXPECT_GT(loud, 10000) << "the tone must not come out silent";
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodesClip,
                         ::testing::Values(ClipCase{"opus_48k_stereo.mka", codec_id::kOpus},
                                           ClipCase{"aac_48k_stereo.mka", codec_id::kAac},
                                           ClipCase{"flac_48k_stereo.mka", codec_id::kFlac},
                                           ClipCase{"flac_44k_mono.mka", codec_id::kFlac},
                                           ClipCase{"aac_44k_mono.mka", codec_id::kAac},
                                           ClipCase{"opus_24k_mono.mka", codec_id::kOpus}),
                         [](const auto& info) {
                             // Test names may not contain a dot, so "opus_48k_stereo.mka" is cut
                             // to "opus_48k_stereo".
                             std::string name = info.param.clip;
                             return name.substr(0, name.find('.'));
                         });

TEST(AudioCodecState, ConfigurationPacketsReplaceTheExtradata) {
    auto state = AudioCodecState::open(codec_id::kAac);
    ASSERT_TRUE(state);
    const std::vector<std::uint8_t> first{0x11, 0x90};
    // Differs from the first configuration in length as well as content, so a kept old size or old
    // bytes would show.
    const std::vector<std::uint8_t> second{0x12, 0x10, 0x56};
    EXPECT_EQ(state->decode_packet(first, true), 0u);
    EXPECT_EQ(state->decode_packet(second, true), 0u);
    const AVCodecContext* context = state->codec_context();
    ASSERT_EQ(context->extradata_size, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(context->extradata, context->extradata + 3), second);
    // FFmpeg requires zeroed padding after the extradata because its bitstream readers may read
    // past the end.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(context->extradata[3 + i], 0) << "padding " << i;
}

// Decodes a whole clip (its configuration first, unless told not to).
std::vector<std::int16_t> decode_clip(AudioCodecState& state, const testing::AudioClip& clip,
                                      bool send_config = true) {
    std::vector<std::int16_t> all;
    // Skipping the configuration lets a caller test whether the state still holds a usable one
    // from before.
    if (send_config) state.decode_packet(clip.config, true);
    for (const auto& packet : clip.packets) {
        state.decode_packet(packet, false);
        all.insert(all.end(), state.samples().begin(), state.samples().end());
    }
    return all;
}

// A device that changes its encoder mid-stream: the new configuration re-opens
// the decoder and the resampler follows the new rate and layout.
TEST(AudioCodecState, ConfigurationChangeMidStreamKeepsSpeedAndPitch) {
    auto stereo = testing::read_audio_clip(testing::audio_clip_path("aac_48k_stereo.mka"));
    auto mono = testing::read_audio_clip(testing::audio_clip_path("aac_44k_mono.mka"));
    ASSERT_TRUE(stereo && mono);
    auto state = AudioCodecState::open(codec_id::kAac);
    ASSERT_TRUE(state);
    // One state plays all three clips, and returning to stereo covers the change in both
    // directions. If the resampler kept the 48 kHz input rate for the 44.1 kHz clip, the tone
    // would measure about 440 * 48000 / 44100 = 479 Hz.
    for (const auto* clip : {&*stereo, &*mono, &*stereo}) {
        const auto samples = decode_clip(*state, *clip);
        EXPECT_NEAR(static_cast<double>(samples.size()) / 2.0, 48000.0, 3000.0);
        EXPECT_NEAR(testing::tone_frequency(samples, 0), 440.0, 6.0);
    }
}

TEST(AudioCodecState, UnusableConfigurationKeepsTheDecoder) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path("aac_48k_stereo.mka"));
    ASSERT_TRUE(clip);
    auto state = AudioCodecState::open(codec_id::kAac);
    ASSERT_TRUE(state);
    state->decode_packet(clip->config, true);
    // Object type 0 (null) at an unassigned sampling-frequency index.
    EXPECT_EQ(state->decode_packet(std::vector<std::uint8_t>{0x07, 0x80}, true), 0u);
    // The good configuration is deliberately not sent again; resending it would hide a decoder
    // lost to the unusable one.
    EXPECT_NEAR(testing::tone_frequency(decode_clip(*state, *clip, false), 0), 440.0, 6.0);
}

TEST(AudioCodecState, GarbageGivesNoSamplesAndDecodingGoesOn) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path("aac_48k_stereo.mka"));
    ASSERT_TRUE(clip);
    auto state = AudioCodecState::open(codec_id::kAac);
    ASSERT_TRUE(state);
    const std::vector<std::uint8_t> garbage(300, 0xFF);
    EXPECT_EQ(state->decode_packet(garbage, false), 0u);
    // An empty packet must also give nothing and leave the decoder able to take further input. In
    // FFmpeg an empty packet can signal end of stream, after which a decoder refuses data until it
    // is flushed.
    EXPECT_EQ(state->decode_packet({}, false), 0u);
    std::size_t later = 0;
    for (const auto& packet : clip->packets) later += state->decode_packet(packet, false);
    // One second of stereo is 96000 interleaved samples, so the bound asks for about 0.83 s of
    // sound after the garbage.
    EXPECT_GT(later, 80000u);
}

// Pairs a raw payload and its configuration flag with the exact samples expected back.
struct RawCase {
    const char* name;
    std::vector<std::uint8_t> payload;
    bool config;
    std::vector<std::int16_t> samples;
};

class RawPcm : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawPcm, PassesLittleEndianSamplesThrough) {
    const auto& c = GetParam();
    auto state = AudioCodecState::open(codec_id::kRaw);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->decode_packet(c.payload, c.config), c.samples.size());
    EXPECT_EQ(std::vector<std::int16_t>(state->samples().begin(), state->samples().end()), c.samples);
}

// Two bytes form one sample, low byte first: 0x34, 0x12 gives 0x1234 and 0x00, 0x80 gives -32768.
// The first case yields three samples, so raw output is not held to whole stereo pairs as the
// decoded clips are.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RawPcm,
    ::testing::Values(RawCase{"Pairs", {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80}, false, {0x1234, -1, -32768}},
                      RawCase{"OddLastByteIgnored", {0x01, 0x00, 0x07}, false, {1}},
                      RawCase{"SingleByteGivesNothing", {0x07}, false, {}},
                      RawCase{"ConfigurationFlagPlaysNoPart", {0x02, 0x00}, true, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// 1001 / 2 leaves one byte over, which is dropped without affecting the 500 complete samples.
TEST(AudioCodecState, RawPayloadOf1001BytesGives500Samples) {
    auto state = AudioCodecState::open(codec_id::kRaw);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->decode_packet(std::vector<std::uint8_t>(1001, 1), false), 500u);
}

struct OpenFailure {
    CodecId codec;
    const char* message;
};

class OpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFails, WithTheCodecInTheMessage) {
    auto state = AudioCodecState::open(GetParam().codec);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), GetParam().message);
}

// The id is printed as eight upper-case hex digits with leading zeros. H.264 is a known id but a
// video codec, so opening it for audio must fail like an unknown number.
INSTANTIATE_TEST_SUITE_P(Codecs, OpenFails,
                         ::testing::Values(OpenFailure{0, "Unsupported audio codec: 0x00000000"},
                                           OpenFailure{codec_id::kH264, "Unsupported audio codec: 0x68323634"},
                                           OpenFailure{0xdeadbeef, "Unsupported audio codec: 0xDEADBEEF"}),
                         [](const auto& info) { return fmt::format("Codec{:08X}", info.param.codec); });

// Calls the error helper directly, so the wording is checked without having to make a real decoder
// fail to open.
TEST(AudioCodecState, DecoderOpenErrorCarriesTheResult) {
    EXPECT_EQ(decoder_open_error(-22).message(), "avcodec_open2 failed: -22");
}

}  // namespace
}  // namespace kest

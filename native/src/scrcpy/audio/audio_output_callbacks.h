#pragma once

// What an output stream runs: the data callbacks that drain the AudioRing into
// the device buffer with the session's volume, one per accepted device sample
// format, and the error callback.

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "platform/audio_output.h"
#include "scrcpy/audio/audio_ring.h"
#include "scrcpy/audio/volume.h"

namespace kest {

// Joins "Pro Audio", else raises the thread to above-normal priority.
void prepare_audio_thread();
// The same decision with the two steps handed in.
void prepare_realtime_thread(bool (*join_task)(), void (*raise_priority)());

// State moved into one output stream's data callback.
struct AudioCallbackState {
    OutputStartedFlag started;
    SharedAudioConsumer ring;
    Volume volume;
    bool thread_prepared = false;
    // Run once, on the stream's first call, on the output thread.
    void (*prepare_thread)() = &prepare_audio_thread;
};

// Each fills the whole buffer: ring samples first, silence where the ring ran dry.
void audio_output_callback_f32(AudioCallbackState& state, std::span<float> buffer);
void audio_output_callback_i16(AudioCallbackState& state, std::span<std::int16_t> buffer);
void audio_output_callback_i32(AudioCallbackState& state, std::span<std::int32_t> buffer);
void audio_output_callback_u16(AudioCallbackState& state, std::span<std::uint16_t> buffer);

// Logs one error line; the stream is left as it is.
void audio_stream_error_callback(Error error);

// Builds the stream for F32, I16, I32 or U16 with the matching data callback;
// any other format fails with the layer's unsupported-configuration error.
Result<std::unique_ptr<platform::AudioOutputStream>> build_output_stream_for_format(
    platform::AudioOutputDevice& device, const platform::StreamConfig& config, platform::SampleFormat sample_format,
    const SharedAudioConsumer& ring, const Volume& volume, const OutputStartedFlag& started);

}  // namespace kest

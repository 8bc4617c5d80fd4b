#pragma once

// The audio-output service: the default output device, its name and default
// configuration, and output streams that pull samples through a data callback
// on the layer's own output thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kest::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

// A fixed number of frames per device buffer, or whatever the layer picks.
struct BufferSize {
    std::optional<std::uint32_t> fixed_frames;

    static BufferSize fixed(std::uint32_t frames) { return {frames}; }
    static BufferSize layer_default() { return {}; }
};

struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    BufferSize buffer_size;
};

struct DefaultOutputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// One device buffer of interleaved samples, handed to the data callback.
class OutputBuffer {
public:
    OutputBuffer(SampleFormat format, void* data, std::size_t samples) : format_(format), data_(data), samples_(samples) {}

    SampleFormat format() const { return format_; }
    std::size_t size() const { return samples_; }

    // The samples as T; empty when T is not the buffer's sample type.
    template <class T>
    std::span<T> as(SampleFormat expected) const {
        if (expected != format_) return {};
        return {static_cast<T*>(data_), samples_};
    }

private:
    SampleFormat format_;
    void* data_;
    std::size_t samples_;
};

// Runs on the output thread: must fill the whole buffer, never block for long.
using DataCallback = std::function<void(const OutputBuffer&)>;
// Runs on whichever thread the layer reports a stream error from.
using ErrorCallback = std::function<void(Error)>;

// A built stream. Dropping it stops its output thread and releases the callbacks.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    virtual Status play() = 0;
};

class AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;
    virtual Result<std::string> name() const = 0;
    virtual Result<DefaultOutputConfig> default_output_config() const = 0;
    virtual Result<std::unique_ptr<AudioOutputStream>> build_output_stream(const StreamConfig& config,
                                                                           SampleFormat format,
                                                                           DataCallback data,
                                                                           ErrorCallback error) = 0;
};

// The sound system the streams go to. Tests hand in a backend of their own.
class AudioOutputHost {
public:
    virtual ~AudioOutputHost() = default;
    // Null when the system has no output device.
    virtual std::shared_ptr<AudioOutputDevice> default_output_device() = 0;
};

// The system's sound server (WASAPI on Windows, PulseAudio elsewhere).
std::shared_ptr<AudioOutputHost> system_audio_output_host();

// The build error for a configuration or sample format the device cannot play.
Error unsupported_stream_config_error();

}  // namespace kest::platform

// The audio-output service over RtAudio: WASAPI on Windows, PulseAudio on
// Linux. RtAudio reports failures by exceptions and through an error callback
// without user data; both are turned into Error values here.

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "platform/audio_output.h"
#include "platform/thread.h"

namespace kest::platform {

namespace {

// How many device buffers the sound server may hold ahead of the speaker.
// RtAudio's PulseAudio backend turns this into the stream's maximum length,
// which caps the server's target length (four 512-frame buffers, about 43 ms)
// and with it the request size (a quarter of that, one buffer): the server
// then asks for one buffer at a time as it plays instead of letting its own
// default (more than 100 ms, pulled in bursts) drain the ring. WASAPI shared
// mode already runs at the engine's period and takes no such option.
constexpr unsigned kServerBufferPeriods = 4;
constexpr unsigned kDefaultBufferFrames = 512;

// Buffers of silence the output hands the sound server when it starts,
// before the first call of the data callback: a server with an empty buffer
// asks for all of it at once, and filling that from the caller's samples
// would empty their cushion in one go. Primed, the server is full from the
// start and then asks for one buffer as each one plays.
constexpr unsigned kPrimingBuffers = kServerBufferPeriods;

struct StreamState {
    SampleFormat format;
    unsigned channels;
    DataCallback data;
    ErrorCallback error;
    bool thread_prepared = false;
    // Set before the stream starts, counted down on the output thread.
    unsigned priming_left = 0;
};

std::size_t bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 0;
}

// RtAudio's error callback carries no user data. Errors raised on an output
// thread go to that thread's stream; errors from elsewhere while a stream is
// being opened or started are collected for that call; anything else goes to
// every live stream.
thread_local StreamState* t_stream_on_this_thread = nullptr;
// Points at a local string of guarded_call while a call is in progress and is null otherwise.
thread_local std::string* t_call_errors = nullptr;

// RtAudio's PulseAudio backend keeps the device list and its probing main
// loop in globals, and opening a stream probes again: concurrent probes quit
// each other's main loops or read a list being rebuilt. Every probe, open,
// start, stop and close therefore runs under this one process-wide lock.
// The data callbacks never take it.
std::mutex& output_calls_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& live_streams_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Non-owning pointers, guarded by live_streams_mutex. RtAudioStream adds its state when
// constructed and removes it before the state is freed.
std::set<StreamState*>& live_streams() {
    static std::set<StreamState*> streams;
    return streams;
}

void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    // Tested first, so an error raised during a guarded call becomes that call's result and
    // reaches no stream's callback. A later error overwrites an earlier one.
    if (t_call_errors) {
        *t_call_errors = text;
        return;
    }
    if (t_stream_on_this_thread) {
        if (t_stream_on_this_thread->error) t_stream_on_this_thread->error(Error(text));
        return;
    }
    // Holding the lock across the callbacks keeps each state alive while it is used. An error
    // callback must not destroy a stream from here, because the destructor takes this same
    // non-recursive mutex.
    std::lock_guard lock(live_streams_mutex());
    for (StreamState* stream : live_streams()) {
        if (stream->error) stream->error(Error(text));
    }
}

int on_rtaudio_data(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
    auto* state = static_cast<StreamState*>(user);
    if (!state->thread_prepared) {
        set_current_thread_time_critical();
        state->thread_prepared = true;
    }
    t_stream_on_this_thread = state;
    const std::size_t samples = static_cast<std::size_t>(frames) * state->channels;
    if (state->priming_left > 0) {
        --state->priming_left;
        // Every format RtAudio is opened with here is signed: silence is all zero bytes.
        std::memset(output, 0, samples * bytes_per_sample(state->format));
        return 0;
    }
    state->data(OutputBuffer(state->format, output, samples));
    return 0;
}

// RtAudio has no unsigned or 64-bit integer formats, so those give nullopt, which
// build_output_stream turns into the unsupported-configuration error.
std::optional<RtAudioFormat> rtaudio_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return RTAUDIO_SINT8;
        case SampleFormat::I16: return RTAUDIO_SINT16;
        case SampleFormat::I32: return RTAUDIO_SINT32;
        case SampleFormat::F32: return RTAUDIO_FLOAT32;
        case SampleFormat::F64: return RTAUDIO_FLOAT64;
        default: return std::nullopt;
    }
}

// The argument is a bit mask, and the order of the tests is the order of preference: a device
// offering both 16-bit integers and 32-bit floats gets F32.
SampleFormat preferred_format(RtAudioFormat native) {
    if (native & RTAUDIO_FLOAT32) return SampleFormat::F32;
    if (native & RTAUDIO_SINT32) return SampleFormat::I32;
    if (native & RTAUDIO_SINT16) return SampleFormat::I16;
    if (native & RTAUDIO_FLOAT64) return SampleFormat::F64;
    if (native & RTAUDIO_SINT8) return SampleFormat::I8;
    return SampleFormat::F32;  // RtAudio converts from float itself
}

RtAudio::Api preferred_api() {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    for (RtAudio::Api wanted : {RtAudio::WINDOWS_WASAPI, RtAudio::LINUX_PULSE}) {
        if (std::find(compiled.begin(), compiled.end(), wanted) != compiled.end()) return wanted;
    }
    // Leaves the choice to RtAudio when neither wanted API was compiled in.
    return RtAudio::UNSPECIFIED;
}

// An RtAudio instance holds one stream at a time, so each built stream gets its own; the device
// query uses a temporary one.
Result<std::unique_ptr<RtAudio>> make_rtaudio() {
    try {
        auto audio = std::make_unique<RtAudio>(preferred_api());
        audio->showWarnings(false);
        return audio;
    } catch (const RtAudioError& e) {
        return fail(Error(e.getMessage()));
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

// Runs one RtAudio call; exceptions and errors reported through the callback
// during it become its error.
template <class F>
Status guarded_call(F&& call, const char* fallback_text, bool (*succeeded)(RtAudio&), RtAudio& audio) {
    // The thread-local pointer leads to this local string, so each way out has to clear it before
    // returning; otherwise a later error on this thread would write to a dead string.
    std::string reported;
    t_call_errors = &reported;
    try {
        call();
    } catch (const RtAudioError& e) {
        t_call_errors = nullptr;
        return fail(Error(e.getMessage()));
    } catch (const std::exception& e) {
        t_call_errors = nullptr;
        return fail(Error(e.what()));
    }
    t_call_errors = nullptr;
    // The stream's own state decides the outcome, not the collected text. An error that still
    // leaves the stream open or running counts as success, and the fallback text serves when
    // nothing was reported.
    if (!succeeded(audio)) return fail(Error(reported.empty() ? std::string(fallback_text) : reported));
    return {};
}

class RtAudioStream final : public AudioOutputStream {
public:
    RtAudioStream(std::unique_ptr<RtAudio> audio, std::unique_ptr<StreamState> state)
        : state_(std::move(state)), audio_(std::move(audio)) {
        std::lock_guard lock(live_streams_mutex());
        live_streams().insert(state_.get());
    }

    ~RtAudioStream() override {
        std::lock_guard calls(output_calls_mutex());
        try {
            // Aborting drops what the server still holds; stopping would wait
            // for it to play out, and forever on a server that stopped pulling.
            if (audio_->isStreamRunning()) audio_->abortStream();
        } catch (...) {
        }
        try {
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (...) {
        }
        audio_.reset();
        std::lock_guard streams(live_streams_mutex());
        live_streams().erase(state_.get());
    }

    Status play() override {
        std::lock_guard calls(output_calls_mutex());
        // Not running yet, so the output thread does not read it now.
        state_->priming_left = kPrimingBuffers;
        return guarded_call([&] { audio_->startStream(); }, "the output stream could not be started",
                            [](RtAudio& a) { return a.isStreamRunning(); }, *audio_);
    }

private:
    std::unique_ptr<StreamState> state_;
    std::unique_ptr<RtAudio> audio_;
};

class RtAudioDevice final : public AudioOutputDevice {
public:
    RtAudioDevice(unsigned id, RtAudio::DeviceInfo info) : id_(id), info_(std::move(info)) {}

    Result<std::string> name() const override {
        if (info_.name.empty()) return fail("the output device has no name");
        return info_.name;
    }

    Result<DefaultOutputConfig> default_output_config() const override {
        if (info_.outputChannels == 0) return fail("the output device has no output channels");
        DefaultOutputConfig config;
        // Capped at 65535 so the narrowing cast cannot wrap a larger count to a small one.
        config.channels = static_cast<std::uint16_t>(std::min(info_.outputChannels, 0xFFFFu));
        config.sample_rate = info_.preferredSampleRate ? info_.preferredSampleRate : 48000;
        config.sample_format = preferred_format(info_.nativeFormats);
        return config;
    }

    Result<std::unique_ptr<AudioOutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                   DataCallback data, ErrorCallback error) override {
        const auto native = rtaudio_format(format);
        if (!native || config.channels == 0) return fail(unsupported_stream_config_error());
        // Held until the RtAudio instance of a failed open is gone as well.
        std::lock_guard calls(output_calls_mutex());
        auto audio = make_rtaudio();
        if (!audio) return fail(std::move(audio.error()));

        auto state = std::make_unique<StreamState>(StreamState{format, config.channels, std::move(data), std::move(error)});
        RtAudio::StreamParameters parameters;
        parameters.deviceId = id_;
        parameters.nChannels = config.channels;
        parameters.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.flags = RTAUDIO_SCHEDULE_REALTIME;
        options.streamName = "Kest audio";
        options.numberOfBuffers = kServerBufferPeriods;
        const unsigned requested = config.buffer_size.fixed_frames.value_or(0);
        // RtAudio takes 0 frames literally on PulseAudio; the layer's default is one 512-frame buffer.
        unsigned frames = requested != 0 ? requested : kDefaultBufferFrames;
        RtAudio& rt = **audio;
        auto opened = guarded_call(
            [&] {
                rt.openStream(&parameters, nullptr, *native, config.sample_rate, &frames, &on_rtaudio_data, state.get(),
                              &options, &on_rtaudio_error);
            },
            "the output stream could not be opened", [](RtAudio& a) { return a.isStreamOpen(); }, rt);
        if (!opened) return fail(std::move(opened.error()));
        if (requested != 0 && frames != requested) {
            try {
                rt.closeStream();
            } catch (...) {
            }
            return failf("buffer size of {} frames not supported (the device uses {})", requested, frames);
        }
        return std::unique_ptr<AudioOutputStream>(std::make_unique<RtAudioStream>(std::move(*audio), std::move(state)));
    }

private:
    unsigned id_;
    RtAudio::DeviceInfo info_;
};

class RtAudioHost final : public AudioOutputHost {
public:
    std::shared_ptr<AudioOutputDevice> default_output_device() override {
        std::lock_guard calls(output_calls_mutex());
        auto audio = make_rtaudio();
        if (!audio) return nullptr;
        try {
            RtAudio& rt = **audio;
            if (rt.getDeviceCount() == 0) return nullptr;
            const unsigned id = rt.getDefaultOutputDevice();
            RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
            if (!info.probed || info.outputChannels == 0) return nullptr;
            return std::make_shared<RtAudioDevice>(id, std::move(info));
        } catch (...) {
            return nullptr;
        }
    }
};

}  // namespace

std::shared_ptr<AudioOutputHost> system_audio_output_host() {
    static const auto host = std::make_shared<RtAudioHost>();
    return host;
}

}  // namespace kest::platform

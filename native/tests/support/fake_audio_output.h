#pragma once

// An audio-output backend that tests drive by hand: the test pulls the data
// callback of the stream that the code under test built, and switches decide
// whether a device exists, what it reports and which builds it refuses.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace kest::testing {

struct FakeAudioSettings {
    // Null name: the name query fails.
    std::optional<std::string> name = std::string("Fake Output");
    // Empty: the default-configuration query fails with this text.
    std::optional<platform::DefaultOutputConfig> default_config =
        platform::DefaultOutputConfig{2, 48000, platform::SampleFormat::F32};
    std::string default_config_error = "fake device: no default configuration";
    // Returns an error text to refuse a build, or nothing to accept it.
    std::function<std::optional<std::string>(const platform::StreamConfig&, platform::SampleFormat)> refuse;
    std::optional<std::string> play_error;
};

struct FakeBuildAttempt {
    platform::StreamConfig config;
    platform::SampleFormat format;
    bool accepted;
};

class FakeAudioDevice final : public platform::AudioOutputDevice, public std::enable_shared_from_this<FakeAudioDevice> {
public:
    explicit FakeAudioDevice(FakeAudioSettings settings) : settings_(std::move(settings)) {}

    Result<std::string> name() const override;
    Result<platform::DefaultOutputConfig> default_output_config() const override;
    Result<std::unique_ptr<platform::AudioOutputStream>> build_output_stream(const platform::StreamConfig& config,
                                                                           platform::SampleFormat format,
                                                                           platform::DataCallback data,
                                                                           platform::ErrorCallback error) override;

    std::vector<FakeBuildAttempt> attempts() const;
    // True while a built stream exists and has been told to play.
    bool playing() const;
    // Waits until a stream plays (or, with false, until none exists any more).
    bool wait_playing(bool wanted, std::chrono::milliseconds timeout) const;
    // Waits until a stream has been built, played or not.
    bool wait_built(std::chrono::milliseconds timeout) const;

    // Runs the live stream's data callback on a buffer of `samples` samples
    // of type T, tagged with `format`. Empty when no stream plays.
    template <class T>
    std::optional<std::vector<T>> pull(platform::SampleFormat format, std::size_t samples) {
        std::unique_lock lock(mutex_);
        if (!live_ || !live_->playing) return std::nullopt;
        std::vector<T> buffer(samples);
        live_->data(platform::OutputBuffer(format, buffer.data(), buffer.size()));
        return buffer;
    }

    // Reports a stream error through the live stream's error callback.
    bool report_error(Error error);

private:
    friend class FakeAudioStream;
    struct Live {
        platform::DataCallback data;
        platform::ErrorCallback error;
        bool playing = false;
    };

    FakeAudioSettings settings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<FakeBuildAttempt> attempts_;
    Live* live_ = nullptr;
};

class FakeAudioHost final : public platform::AudioOutputHost {
public:
    // No settings: the host has no output device at all.
    explicit FakeAudioHost(std::optional<FakeAudioSettings> settings = FakeAudioSettings{});

    std::shared_ptr<platform::AudioOutputDevice> default_output_device() override { return device_; }
    const std::shared_ptr<FakeAudioDevice>& device() const { return device_; }

private:
    std::shared_ptr<FakeAudioDevice> device_;
};

}  // namespace kest::testing

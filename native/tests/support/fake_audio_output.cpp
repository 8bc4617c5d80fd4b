/*
 * Builds streams that make no sound and only hold the callbacks they were given, so a test can
 * fire them itself. A built stream owns its callbacks in a Live record and publishes a raw pointer
 * to it in the device; the stream's destructor withdraws that pointer. The device's mutex guards
 * the pointer and the playing flag, and each change signals the condition variable that the wait
 * methods sleep on.
 */
#include "support/fake_audio_output.h"

namespace kest::testing {

class FakeAudioStream final : public platform::AudioOutputStream {
public:
    FakeAudioStream(std::shared_ptr<FakeAudioDevice> device, std::unique_ptr<FakeAudioDevice::Live> live)
        : device_(std::move(device)), live_(std::move(live)) {
        std::lock_guard lock(device_->mutex_);
        device_->live_ = live_.get();
        device_->changed_.notify_all();
    }

    ~FakeAudioStream() override {
        std::lock_guard lock(device_->mutex_);
        // A newer stream may have taken the slot since; clearing it unconditionally would hide
        // that one.
        if (device_->live_ == live_.get()) device_->live_ = nullptr;
        device_->changed_.notify_all();
    }

    Status play() override {
        std::lock_guard lock(device_->mutex_);
        if (device_->settings_.play_error) return fail(*device_->settings_.play_error);
        live_->playing = true;
        device_->changed_.notify_all();
        return {};
    }

private:
    std::shared_ptr<FakeAudioDevice> device_;
    std::unique_ptr<FakeAudioDevice::Live> live_;
};

Result<std::string> FakeAudioDevice::name() const {
    if (!settings_.name) return fail("fake device: name unavailable");
    return *settings_.name;
}

Result<platform::DefaultOutputConfig> FakeAudioDevice::default_output_config() const {
    if (!settings_.default_config) return fail(settings_.default_config_error);
    return *settings_.default_config;
}

Result<std::unique_ptr<platform::AudioOutputStream>> FakeAudioDevice::build_output_stream(
    const platform::StreamConfig& config, platform::SampleFormat format, platform::DataCallback data,
    platform::ErrorCallback error) {
    std::optional<std::string> refusal;
    if (settings_.refuse) refusal = settings_.refuse(config, format);
    {
        // This lock must end before the stream is made below, because the stream's constructor
        // takes the same mutex. Refused attempts are recorded too.
        std::lock_guard lock(mutex_);
        attempts_.push_back({config, format, !refusal});
    }
    if (refusal) return fail(*refusal);
    auto live = std::make_unique<Live>(Live{std::move(data), std::move(error)});
    return std::unique_ptr<platform::AudioOutputStream>(
        std::make_unique<FakeAudioStream>(shared_from_this(), std::move(live)));
}

std::vector<FakeBuildAttempt> FakeAudioDevice::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

bool FakeAudioDevice::playing() const {
    std::lock_guard lock(mutex_);
    return live_ && live_->playing;
}

bool FakeAudioDevice::wait_playing(bool wanted, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // A missing stream counts as not playing, so waiting for false succeeds at once when nothing
    // has been built.
    return changed_.wait_for(lock, timeout, [&] { return (live_ && live_->playing) == wanted; });
}

bool FakeAudioDevice::wait_built(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return live_ != nullptr; });
}

// The callback runs with the device's mutex held, so it must not destroy the stream or call this
// device's locking methods.
bool FakeAudioDevice::report_error(Error error) {
    std::lock_guard lock(mutex_);
    if (!live_ || !live_->error) return false;
    live_->error(std::move(error));
    return true;
}

FakeAudioHost::FakeAudioHost(std::optional<FakeAudioSettings> settings) {
    // Shared ownership is required: building a stream calls shared_from_this.
    if (settings) device_ = std::make_shared<FakeAudioDevice>(std::move(*settings));
}

}  // namespace kest::testing

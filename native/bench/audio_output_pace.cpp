// A real Opus stream (the generated 440 Hz test clip, looped) played at
// real-time pace by the audio decode loop's own playback (decoder, ring,
// trimming, output start) into the system's sound server through the real
// output layer. Prints the ring level
// at each data callback's entry, short reads (underruns), trimmed samples,
// the callback interval and the onset (first packet pushed to first sample
// pulled).
//
// Run it beside the private sound server, which attaches a low-latency reader
// to the sink's monitor (KEST_PULSE_READER=0 leaves it out):
//   scripts/with-pulseaudio.sh build/bin/bench_audio_output_pace [--seconds N] [--burst-ms M]
//
// --burst-ms M releases the packets in bursts: everything due within each M ms
// window arrives at once at its end, as a device on a bursty link sends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_clip.h"
#include "platform/audio_output.h"
#include "scrcpy/audio/audio_codec_state.h"
#include "scrcpy/audio/audio_output_callbacks.h"
#include "scrcpy/audio/audio_playback.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kest::platform::AudioOutputStream;
using kest::platform::OutputBuffer;
using kest::platform::SampleFormat;

constexpr double kSamplesPerMs = 96.0;
// A tone never holds this many exact zeros in a row; silence filled in by the
// callback does.
constexpr std::size_t kSilentRun = 16;

struct Options {
    int seconds = 60;
    int burst_ms = 0;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--burst-ms") == 0) options.burst_ms = std::atoi(argv[i + 1]);
    }
    options.seconds = std::max(options.seconds, 2);
    return options;
}

// What both threads count. The decode side adds what it stored and trimmed,
// the output side what the callback took, so the difference is the ring's
// level.
struct Counters {
    std::atomic<std::int64_t> stored{0};
    std::atomic<std::int64_t> trimmed{0};
    std::atomic<std::int64_t> read{0};
    std::atomic<std::int64_t> first_push_ns{0};
    std::atomic<std::int64_t> last_push_ns{0};
    std::int64_t trimmed_in_first_second = 0;
};

struct CallbackRecord {
    std::int64_t entry_ns;
    std::int64_t level_samples;
    std::size_t wanted;
    std::size_t got;
};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

template <class T>
std::size_t trailing_zeros(const T* data, std::size_t count) {
    std::size_t zeros = 0;
    while (zeros < count && data[count - 1 - zeros] == T{}) ++zeros;
    return zeros;
}

std::size_t trailing_silence(const OutputBuffer& buffer) {
    if (auto f32 = buffer.as<float>(SampleFormat::F32); !f32.empty()) return trailing_zeros(f32.data(), f32.size());
    if (auto i16 = buffer.as<std::int16_t>(SampleFormat::I16); !i16.empty()) return trailing_zeros(i16.data(), i16.size());
    if (auto i32 = buffer.as<std::int32_t>(SampleFormat::I32); !i32.empty()) return trailing_zeros(i32.data(), i32.size());
    return 0;
}

// The system's default device, with every data callback timed and measured
// around the real one.
class MeasuringDevice final : public kest::platform::AudioOutputDevice {
public:
    MeasuringDevice(std::shared_ptr<kest::platform::AudioOutputDevice> inner, Counters& counters,
                    std::vector<CallbackRecord>& records)
        : inner_(std::move(inner)), counters_(counters), records_(records) {}

    kest::Result<std::string> name() const override { return inner_->name(); }
    kest::Result<kest::platform::DefaultOutputConfig> default_output_config() const override {
        return inner_->default_output_config();
    }
    kest::Result<std::unique_ptr<AudioOutputStream>> build_output_stream(const kest::platform::StreamConfig& config,
                                                                         SampleFormat format,
                                                                         kest::platform::DataCallback data,
                                                                         kest::platform::ErrorCallback error) override {
        auto measured = [this, data = std::move(data)](const OutputBuffer& buffer) {
            const std::int64_t entry = now_ns();
            const std::int64_t level = counters_.stored.load() - counters_.trimmed.load() - counters_.read.load();
            data(buffer);
            std::size_t silent = trailing_silence(buffer);
            if (silent < kSilentRun && silent < buffer.size()) silent = 0;  // a zero crossing, not silence
            const std::size_t got = buffer.size() - silent;
            counters_.read.fetch_add(static_cast<std::int64_t>(got));
            if (records_.size() < records_.capacity()) records_.push_back({entry, level, buffer.size(), got});
        };
        return inner_->build_output_stream(config, format, std::move(measured), std::move(error));
    }

private:
    std::shared_ptr<kest::platform::AudioOutputDevice> inner_;
    Counters& counters_;
    std::vector<CallbackRecord>& records_;
};

class MeasuringHost final : public kest::platform::AudioOutputHost {
public:
    explicit MeasuringHost(std::shared_ptr<kest::platform::AudioOutputDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<kest::platform::AudioOutputDevice> default_output_device() override { return device_; }

private:
    std::shared_ptr<kest::platform::AudioOutputDevice> device_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const Options& options, const Counters& counters, const std::vector<CallbackRecord>& records) {
    const std::int64_t first_push = counters.first_push_ns.load();
    const std::int64_t last_push = counters.last_push_ns.load();
    const std::int64_t settled = first_push + 1'000'000'000;
    std::int64_t onset_ns = -1;
    std::vector<double> levels_ms;
    std::vector<double> intervals_ms;
    std::size_t underruns = 0;
    std::size_t underruns_after_settling = 0;
    double silent_ms = 0.0;
    bool playing = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!playing && r.got > 0 && r.entry_ns >= first_push) {
            playing = true;
            onset_ns = r.entry_ns - first_push;
        }
        if (i > 0 && r.entry_ns >= settled) intervals_ms.push_back(static_cast<double>(r.entry_ns - records[i - 1].entry_ns) / 1e6);
        // Past the last packet the ring runs dry for good: that is the end, not an underrun.
        if (!playing || r.entry_ns > last_push) continue;
        if (r.got < r.wanted) {
            ++underruns;
            if (r.entry_ns >= settled) ++underruns_after_settling;
            silent_ms += static_cast<double>(r.wanted - r.got) / kSamplesPerMs;
        }
        if (r.entry_ns >= settled) levels_ms.push_back(static_cast<double>(r.level_samples) / kSamplesPerMs);
    }
    std::printf("audio output pace: %d s of Opus at real time, bursts %s\n", options.seconds,
                options.burst_ms > 0 ? (std::to_string(options.burst_ms) + " ms").c_str() : "none");
    std::printf("  callbacks                      %zu (buffer %zu samples)\n", records.size(),
                records.empty() ? std::size_t{0} : records.front().wanted);
    std::printf("  onset (first push to pull)     %.1f ms\n", onset_ns < 0 ? -1.0 : static_cast<double>(onset_ns) / 1e6);
    std::printf("  ring level at callback entry   p1 %.1f  p50 %.1f  p99 %.1f  min %.1f  max %.1f ms (after 1 s)\n",
                percentile(levels_ms, 1), percentile(levels_ms, 50), percentile(levels_ms, 99),
                percentile(levels_ms, 0), percentile(levels_ms, 100));
    std::printf("  underruns (short reads)        %zu, %zu after 1 s, %.1f ms of silence filled in\n", underruns,
                underruns_after_settling, silent_ms);
    std::printf("  trimmed samples                %lld, %lld after 1 s\n", static_cast<long long>(counters.trimmed.load()),
                static_cast<long long>(counters.trimmed.load() - counters.trimmed_in_first_second));
    std::printf("  callback interval              p50 %.2f  p99 %.2f  max %.2f ms (after 1 s)\n",
                percentile(intervals_ms, 50), percentile(intervals_ms, 99), percentile(intervals_ms, 100));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // This thread plays the decode thread's part, at its priority; the
    // sound server's client thread, started from here, inherits it.
    kest::prepare_audio_thread();
    auto clip = kest::testing::read_audio_clip(kest::testing::audio_clip_path("opus_48k_stereo.mka"));
    if (!clip) {
        std::fprintf(stderr, "no Opus clip: %s (build the unit tests first)\n", clip.error().message().c_str());
        return 1;
    }
    // Decodes each packet once more, only to know when it is due.
    auto pacing_codec = kest::AudioCodecState::open(kest::codec_id::kOpus);
    if (!pacing_codec) {
        std::fprintf(stderr, "%s\n", pacing_codec.error().message().c_str());
        return 1;
    }
    auto system_device = kest::platform::system_audio_output_host()->default_output_device();
    if (!system_device) {
        std::fprintf(stderr, "no audio output device: run beside scripts/with-pulseaudio.sh\n");
        return 1;
    }

    Counters counters;
    std::vector<CallbackRecord> records;
    records.reserve(static_cast<std::size_t>(options.seconds + 5) * 1000);
    MeasuringHost host(std::make_shared<MeasuringDevice>(system_device, counters, records));
    auto playback = kest::AudioPlayback::set_up(kest::codec_id::kOpus, kest::create_volume(), host);
    if (!playback) {
        std::fprintf(stderr, "%s\n", playback.error().message().c_str());
        return 1;
    }
    const auto recorder = kest::make_recorder_slot();
    const auto config_slot = kest::create_audio_config_slot();
    (void)pacing_codec->decode_packet(clip->config, true);
    if (auto handled = playback->handle_packet({clip->config, 0, true}, recorder, config_slot); !handled) {
        std::fprintf(stderr, "%s\n", handled.error().message().c_str());
        return 1;
    }
    // Paced by the audio itself: a packet is sent once the audio it carries
    // has been captured. The clip's millisecond timestamps do not add up to
    // its audio (101 packets of 10 ms span 1004 ms), and pacing a loop by them
    // pushed 0.6 % faster than real time, which the trimming then cut back.
    std::int64_t decoded_samples = 0;
    const auto start = Clock::now();
    const std::int64_t total_us = static_cast<std::int64_t>(options.seconds) * 1'000'000;
    const std::int64_t burst_us = static_cast<std::int64_t>(options.burst_ms) * 1000;
    for (bool feeding = true; feeding;) {
        for (const auto& packet : clip->packets) {
            const std::size_t samples = pacing_codec->decode_packet(packet, false);
            if (samples == 0) continue;
            decoded_samples += static_cast<std::int64_t>(samples);
            std::int64_t due_us = decoded_samples * 1000 / static_cast<std::int64_t>(kSamplesPerMs);
            if (due_us > total_us) {
                feeding = false;
                break;
            }
            if (burst_us > 0) due_us = (due_us + burst_us - 1) / burst_us * burst_us;
            std::this_thread::sleep_until(start + std::chrono::microseconds(due_us));
            const std::int64_t pushed_at = now_ns();
            if (counters.first_push_ns.load() == 0) counters.first_push_ns.store(pushed_at);
            if (pushed_at - counters.first_push_ns.load() < 1'000'000'000) counters.trimmed_in_first_second = counters.trimmed.load();
            auto handled = playback->handle_packet({packet, 0, false}, recorder, config_slot);
            counters.stored.store(static_cast<std::int64_t>(playback->stored_samples()));
            counters.trimmed.store(static_cast<std::int64_t>(playback->trimmed_samples()));
            counters.last_push_ns.store(now_ns());
            if (!handled) {
                std::fprintf(stderr, "%s\n", handled.error().message().c_str());
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(200ms);
    {
        // The stream stops before the figures are read.
        [[maybe_unused]] auto stopped = std::move(*playback);
    }
    report(options, counters, records);
    std::string load = "unmeasured";
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    std::printf("  load average                   %s\n", load.c_str());
    return 0;
}

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_output.h"

namespace kest {

inline constexpr std::chrono::milliseconds kConnectBudget{10'000};

// What a session is connected with.
struct SessionOptions {
    std::string session_id;
    std::int64_t engine_handle = 0;
    std::string host;
    std::uint16_t port = 0;
    bool video = false;
    bool audio = false;
    bool control = false;
    // Time allowed for each socket to connect.
    std::chrono::milliseconds connect_budget = kConnectBudget;
    // The sound system the audio plays on; empty: the system's own.
    std::shared_ptr<platform::AudioOutputHost> audio_output;
};

}  // namespace kest

#include "scrcpy/audio/audio_decode_loop.h"

#include <chrono>
#include <variant>

#include "logging/log.h"
#include "scrcpy/audio/audio_output_callbacks.h"
#include "scrcpy/audio/audio_playback.h"

namespace kest {

namespace {

// Bounds how long a cleared running flag can go unnoticed while no packets arrive.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(200);

}  // namespace

Status audio_decode_loop(AudioDecodeInputs inputs) {
    auto playback = AudioPlayback::set_up(inputs.codec_id, inputs.volume, *inputs.output_host);
    if (!playback) return fail(std::move(playback.error()));

    while (inputs.running->load()) {
        auto received = inputs.packets.recv_timeout(kReceiveTimeout);
        if (auto* error = std::get_if<RecvError>(&received)) {
            if (*error == RecvError::Disconnected) break;
            continue;
        }
        const auto& packet = std::get<MediaPacket>(received);
        auto handled = playback->handle_packet({packet.payload.bytes(), packet.pts, packet.is_config},
                                               inputs.recorder, inputs.config_slot);
        if (!handled) return fail(std::move(handled.error()));
    }
    log_info(log_target::kAudio, "Audio decode loop exited");
    // The output stream goes first, with the rest of the playback; the
    // handles moved in follow when `inputs` goes.
    playback = std::unexpected(Error("ended"));
    return {};
}

// Preparation comes first because it must run on the thread that decodes. Errors end in the log,
// as a thread's entry function has no caller to return them to.
void audio_decode_thread_main(AudioDecodeInputs inputs) {
    prepare_audio_thread();
    if (auto ended = audio_decode_loop(std::move(inputs)); !ended) {
        log_error(log_target::kAudio, "Audio decode loop ended: {}", ended.error().message());
    }
}

}  // namespace kest

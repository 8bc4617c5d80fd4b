#include "scrcpy/session/scrcpy_session.h"

#include <utility>
#include <vector>

#include "logging/log.h"
#include "scrcpy/control/control_message.h"

namespace kest {

namespace {

constexpr std::string_view kVideoKind = "video";
constexpr std::string_view kAudioKind = "audio";
constexpr std::string_view kControlKind = "control";

struct DeviceSockets {
    std::optional<platform::TcpStream> video;
    std::optional<platform::TcpStream> audio;
    std::optional<platform::TcpStream> control;
};

// Connects the enabled streams in the order video, audio, control; the first
// one carries the handshake. A failure closes what is already connected (the
// sockets close as they go out of scope).
Result<DeviceSockets> connect_device_sockets(const SessionOptions& options, const std::string& address) {
    DeviceSockets sockets;
    bool first = true;
    const std::pair<bool, std::string_view> streams[] = {
        {options.video, kVideoKind}, {options.audio, kAudioKind}, {options.control, kControlKind}};
    for (const auto& [enabled, kind] : streams) {
        if (!enabled) continue;
        Result<platform::TcpStream> socket;
        if (first) {
            socket = connect_with_handshake(address, options.session_id, kind, options.connect_budget);
        } else {
            socket = connect_with_retry(address, options.connect_budget);
            if (socket) log_info(log_target::kSession, "[{}] Connected {} socket", options.session_id, kind);
        }
        if (!socket) return fail(std::move(socket.error()));
        // Cleared only after a success, so the handshake falls to the first enabled stream: with
        // video off and audio on, audio reads the byte and control connects plainly.
        first = false;
        auto& slot = kind == kVideoKind ? sockets.video : kind == kAudioKind ? sockets.audio : sockets.control;
        slot.emplace(std::move(*socket));
    }
    return sockets;
}

}  // namespace

ScrcpySession::ScrcpySession(std::string session_id, RunningFlag running, RecorderSlot recorder)
    : session_id_(std::move(session_id)), running_(std::move(running)), recorder_(std::move(recorder)) {}

Result<ScrcpySession> ScrcpySession::connect(SessionOptions options) {
    RunningFlag running = make_running_flag(true);
    const std::string address = fmt::format("{}:{}", options.host, options.port);
    log_info(log_target::kSession, "Connecting session '{}' to {} (video={}, audio={}, control={})",
             options.session_id, address, options.video, options.audio, options.control);

    auto sockets = connect_device_sockets(options, address);
    if (!sockets) return fail(std::move(sockets.error()));

    ScrcpySession session(std::move(options.session_id), std::move(running), make_recorder_slot());
    const std::string& id = session.session_id_;

    if (sockets->video) {
        log_info(log_target::kSession, "[{}] Starting video receiver...", id);
        auto receiver = ScrcpyVideoReceiver::start(options.engine_handle, std::move(*sockets->video), session.recorder_);
        sockets->video.reset();
        if (!receiver) return fail(std::move(receiver.error()));
        session.texture_id_ = receiver->texture_id();
        session.video_.emplace(std::move(*receiver));
        log_info(log_target::kSession, "[{}] Video receiver started, texture_id={}", id, session.texture_id_);
    }

    if (sockets->audio) {
        log_info(log_target::kSession, "[{}] Starting audio player...", id);
        auto output = options.audio_output ? options.audio_output : platform::system_audio_output_host();
        auto player = ScrcpyAudioPlayer::start(std::move(*sockets->audio), create_volume(), session.recorder_,
                                               std::move(output));
        sockets->audio.reset();
        if (player) {
            session.audio_.emplace(std::move(*player));
            log_info(log_target::kSession, "[{}] Audio player started", id);
        } else {
            log_warn(log_target::kSession,
                     "[{}] Audio stream initialization failed ({}); continuing with video stream only", id,
                     player.error().message());
        }
    }

    if (sockets->control) {
        session.control_.emplace(control::ControlChannel::open(id, session.running_, std::move(*sockets->control)));
        sockets->control.reset();
    }
    return session;
}

void ScrcpySession::shutdown() {
    if (running_) running_->store(false);
    // The worker learns at once that no more messages come.
    if (control_) control_->close_queue();
    // The recording is taken out before the decode loops stop, so a loop
    // that reaches the slot afterwards finds it empty.
    auto recording = recorder_ ? take_recording_at_close() : std::nullopt;
    // Both sides are told before anything is waited for, so they wind down
    // together, while the recording's file is finished, and share one deadline.
    if (video_) video_->request_stop();
    if (audio_) audio_->request_stop();
    const StopDeadline deadline = stop_deadline_from_now();
    if (recording) recording->finish_until(deadline);
    if (auto video = std::exchange(video_, std::nullopt)) video->stop(deadline);
    if (auto audio = std::exchange(audio_, std::nullopt)) audio->stop(deadline);
    if (auto control = std::exchange(control_, std::nullopt)) control->join_worker(deadline);
}

std::optional<RecordingWriter> ScrcpySession::take_recording_at_close() {
    auto slot = recorder_->try_lock_until(std::chrono::steady_clock::now() + kRecorderSlotWait);
    if (!slot) {
        // A decode loop is stuck inside the slot. The recording stays there
        // and is finalised by whoever lets go of the slot last.
        log_warn(log_target::kSession, "[{}] Recording busy at close; it is finalised when its writer lets go",
                 session_id_);
        return std::nullopt;
    }
    return std::exchange(**slot, std::nullopt);
}

std::vector<RunningFlag> ScrcpySession::running_flags() const {
    std::vector<RunningFlag> flags;
    if (running_) flags.push_back(running_);
    if (video_) flags.push_back(video_->running_flag());
    if (audio_) flags.push_back(audio_->running_flag());
    return flags;
}

Result<bool> ScrcpySession::send_control(std::span<const std::uint8_t> bytes) {
    // A stopped session, or one without a control stream, answers false and not an error.
    if (!running()) return false;
    if (!control_) return false;
    return control_->send_control(bytes);
}

Result<bool> ScrcpySession::start_recording(const std::string& path) {
    // A session shut down meanwhile (by another thread) feeds no recording.
    if (!running()) return failf("Cannot start a recording: session '{}' is stopped", session_id_);
    const std::optional<CodecId> video_codec = video_ ? std::optional(video_->codec_id()) : std::nullopt;
    Dimensions size;
    if (video_) size = *video_->dims()->lock();
    std::optional<CodecId> audio_codec;
    std::optional<std::vector<std::uint8_t>> audio_config;
    if (audio_) {
        audio_codec = audio_->codec_id();
        audio_config = *audio_->audio_config()->lock();
    }
    log_info(log_target::kSession,
             "[{}] Starting desktop recording to '{}' (video_codec=0x{:08X}, {}x{}, audio_codec={})", session_id_,
             path, video_codec.value_or(codec_id::kH264), size.width, size.height,
             audio_codec ? fmt::format("Some({})", *audio_codec) : std::string("None"));

    auto recorder = Mp4Recorder::create(path, video_codec, size.width, size.height, audio_codec,
                                        std::move(audio_config));
    if (!recorder) return fail(std::move(recorder.error()));
    if (auto placed = replace_recording(recorder_, std::move(*recorder)); !placed) return fail(placed.error());
    // The device restarts its encoder, so the recording opens on a key frame.
    // Whether the message could be queued does not matter to the recording.
    (void)send_control(control::encode_reset_video());
    return true;
}

bool ScrcpySession::stop_recording() {
    log_info(log_target::kSession, "[{}] Stopping desktop recording", session_id_);
    return take_recording(recorder_);
}

}  // namespace kest

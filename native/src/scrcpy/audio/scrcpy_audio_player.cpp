#include "scrcpy/audio/scrcpy_audio_player.h"

#include "logging/log.h"
#include "scrcpy/audio/audio_decode_loop.h"
#include "scrcpy/demuxer/demuxer.h"

namespace kest {

Result<ScrcpyAudioPlayer> ScrcpyAudioPlayer::start(platform::TcpStream socket, Volume volume, RecorderSlot recorder,
                                                   std::shared_ptr<platform::AudioOutputHost> output) {
    ScrcpyAudioPlayer player;
    player.running_ = make_running_flag(true);
    player.config_slot_ = create_audio_config_slot();

    auto demuxer = audio_demuxer_start(std::move(socket), player.running_);
    if (!demuxer) return fail(std::move(demuxer.error()));
    player.codec_id_ = demuxer->codec_id;
    player.demux_thread_.emplace(std::move(demuxer->thread));
    log_info(log_target::kAudio, "Audio codec: 0x{:08X} ({})", player.codec_id_, codec_name(player.codec_id_));

    auto inputs = std::make_shared<AudioDecodeInputs>(AudioDecodeInputs{
        player.codec_id_, std::move(demuxer->packets), player.running_, volume, std::move(recorder),
        player.config_slot_, std::move(output)});
    auto thread = NamedThread::spawn("scrcpy-audio-decode", [inputs] { audio_decode_thread_main(std::move(*inputs)); });
    if (!thread) {
        // The packet receiver went with the thread that never started, so the
        // demux thread ends at its next hand-over; clearing running also ends
        // it while it waits for a header, so it can be joined here rather
        // than left behind.
        inputs.reset();
        player.stop();
        return fail(std::move(thread.error()));
    }
    player.decode_thread_.emplace(std::move(*thread));
    player.volume_ = std::move(volume);
    return player;
}

ScrcpyAudioPlayer& ScrcpyAudioPlayer::operator=(ScrcpyAudioPlayer&& other) noexcept {
    if (this != &other) {
        stop();
        running_ = std::move(other.running_);
        volume_ = std::move(other.volume_);
        config_slot_ = std::move(other.config_slot_);
        demux_thread_ = std::exchange(other.demux_thread_, std::nullopt);
        decode_thread_ = std::exchange(other.decode_thread_, std::nullopt);
        codec_id_ = other.codec_id_;
    }
    return *this;
}

void ScrcpyAudioPlayer::request_stop() const {
    if (running_) running_->store(false);
}

void ScrcpyAudioPlayer::stop(StopDeadline deadline) {
    request_stop();
    join_or_detach(demux_thread_, deadline, log_target::kAudio);
    join_or_detach(decode_thread_, deadline, log_target::kAudio);
}

}  // namespace kest

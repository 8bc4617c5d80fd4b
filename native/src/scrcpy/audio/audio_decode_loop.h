#pragma once

#include <memory>

#include "core/channel.h"
#include "core/error.h"
#include "platform/audio_output.h"
#include "scrcpy/audio/audio_config_slot.h"
#include "scrcpy/audio/volume.h"
#include "scrcpy/demuxer/media_packet.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"

namespace kest {

// Everything the decode thread owns, moved in by the player's start.
struct AudioDecodeInputs {
    CodecId codec_id = codec_id::kRaw;
    Receiver<MediaPacket> packets;
    RunningFlag running;
    Volume volume;
    RecorderSlot recorder;
    AudioConfigSlot config_slot;
    std::shared_ptr<platform::AudioOutputHost> output_host;
};

// Sets up decoding and playback, then handles packets until running is
// cleared or the demuxer has gone and every packet it sent was handled.
// Fails only in the set-up.
Status audio_decode_loop(AudioDecodeInputs inputs);

// The body of "scrcpy-audio-decode": joins the "Pro Audio" task (else runs
// above normal), runs the loop and logs how it failed.
void audio_decode_thread_main(AudioDecodeInputs inputs);

}  // namespace kest

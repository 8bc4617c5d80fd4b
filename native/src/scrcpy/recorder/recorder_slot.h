#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "core/shared.h"
#include "scrcpy/recorder/recording_writer.h"

namespace kest {

// The session's one place for its active recording, shared by the session and
// both decode loops. Whoever releases the last reference finalises a recording
// still inside.
using RecorderSlot = std::shared_ptr<Mutexed<std::optional<RecordingWriter>>>;

RecorderSlot make_recorder_slot();

// Starts the recorder's writer thread and puts it in; a recording already
// there is taken out and finalised after the slot is unlocked, so no decode
// loop waits for a file. Fails when the thread cannot be started; the slot is
// then unchanged.
Status replace_recording(const RecorderSlot& slot, Mp4Recorder recorder);

// Takes the recording out and finalises it once the slot is unlocked (its
// queue written, the file closed). Answers whether there was one.
bool take_recording(const RecorderSlot& slot);

}  // namespace kest

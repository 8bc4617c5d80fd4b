#pragma once

#include <memory>
#include <optional>

#include "core/shared.h"
#include "scrcpy/recorder/mp4_recorder.h"

namespace kest {

// The session's one place for its active recording, shared by the session and
// both decode loops. Whoever releases the last reference finalises a recorder
// still inside.
using RecorderSlot = std::shared_ptr<Mutexed<std::optional<Mp4Recorder>>>;

RecorderSlot make_recorder_slot();

// Puts `recorder` in; a recorder already there is finalised first, under the
// slot's mutex, so no decode loop writes into a half-closed file.
void replace_recording(const RecorderSlot& slot, Mp4Recorder recorder);

// Takes the recorder out and finalises it under the slot's mutex. Answers
// whether there was one.
bool take_recording(const RecorderSlot& slot);

}  // namespace kest

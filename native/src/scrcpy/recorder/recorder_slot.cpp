/*
 * Puts a recorder into a mutex-guarded slot or removes it; resetting the optional runs the
 * recorder's destructor, so the file is completed while the lock is held.
 */
#include "scrcpy/recorder/recorder_slot.h"

namespace kest {

RecorderSlot make_recorder_slot() { return std::make_shared<Mutexed<std::optional<Mp4Recorder>>>(); }

void replace_recording(const RecorderSlot& slot, Mp4Recorder recorder) {
    auto guard = slot->lock();
    guard->reset();
    guard->emplace(std::move(recorder));
}

bool take_recording(const RecorderSlot& slot) {
    auto guard = slot->lock();
    const bool had_one = guard->has_value();
    guard->reset();
    return had_one;
}

}  // namespace kest

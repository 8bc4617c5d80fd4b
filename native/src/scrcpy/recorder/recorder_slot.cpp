/*
 * Swaps recordings through the shared slot under its lock, leaving the slow part, joining the
 * writer thread, to locals destroyed at return.
 */
#include "scrcpy/recorder/recorder_slot.h"

#include <utility>

namespace kest {

RecorderSlot make_recorder_slot() { return std::make_shared<Mutexed<std::optional<RecordingWriter>>>(); }

Status replace_recording(const RecorderSlot& slot, Mp4Recorder recorder) {
    auto writer = RecordingWriter::start(std::move(recorder));
    if (!writer) return fail(std::move(writer.error()));
    std::optional<RecordingWriter> previous;
    {
        auto guard = slot->lock();
        // Emptied first, because emplace over a live writer would join its thread under the lock.
        previous = std::exchange(*guard, std::nullopt);
        guard->emplace(std::move(*writer));
    }
    return {};
}

bool take_recording(const RecorderSlot& slot) {
    std::optional<RecordingWriter> taken;
    {
        auto guard = slot->lock();
        // The moved-from writer cleared here has a null queue_, so its finish() returns at once.
        taken = std::exchange(*guard, std::nullopt);
    }
    return taken.has_value();
}

}  // namespace kest

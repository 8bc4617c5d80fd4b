#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace kest::platform {

// A screen rectangle; right and bottom are exclusive, as the system's own.
struct CursorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct CursorPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Confines the pointer to `rect` (intersected with the screen); no rectangle
// lifts the confinement.
Status clip_cursor(std::optional<CursorRect> rect);

// Moves the pointer; the system keeps it inside the screen and any confinement.
Status set_cursor_pos(std::int32_t x, std::int32_t y);

// Raises (`show`) or lowers the pointer's display counter by one and returns
// the new value. The pointer is visible while the counter is 0 or above.
int show_cursor(bool show);

// Where the pointer is now.
Result<CursorPoint> cursor_pos();

}  // namespace kest::platform

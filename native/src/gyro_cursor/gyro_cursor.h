#pragma once

#include "platform/cursor.h"

namespace kest::gyro_cursor {

// The middle of a capture rectangle, rounded toward zero. The sums are taken
// wide, so rectangles at the ends of the coordinate range cannot overflow.
platform::CursorPoint capture_centre(const platform::CursorRect& rect);

}  // namespace kest::gyro_cursor

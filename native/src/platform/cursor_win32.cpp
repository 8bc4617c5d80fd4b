/*
 * Hands each pointer operation to the matching Windows call, so the state stays with the system; a
 * failed clip, move or query becomes an error carrying the system's code.
 */
#include "platform/cursor.h"

#include <windows.h>

namespace kest::platform {

Status clip_cursor(std::optional<CursorRect> rect) {
    BOOL ok = FALSE;
    if (rect) {
        const RECT area{rect->left, rect->top, rect->right, rect->bottom};
        ok = ClipCursor(&area);
    } else {
        // A null rectangle is how ClipCursor is told to lift the confinement.
        ok = ClipCursor(nullptr);
    }
    if (!ok) return failf("ClipCursor failed (system error {})", GetLastError());
    return {};
}

Status set_cursor_pos(std::int32_t x, std::int32_t y) {
    if (!SetCursorPos(x, y)) return failf("SetCursorPos failed (system error {})", GetLastError());
    return {};
}

int show_cursor(bool show) { return ShowCursor(show ? TRUE : FALSE); }

Result<CursorPoint> cursor_pos() {
    POINT point{};
    if (!GetCursorPos(&point)) return failf("GetCursorPos failed (system error {})", GetLastError());
    return CursorPoint{static_cast<std::int32_t>(point.x), static_cast<std::int32_t>(point.y)};
}

}  // namespace kest::platform

// There is no process-level pointer API here, so the pointer lives in this
// process: one screen, a position, a confinement rectangle and a display
// counter that follow the rules of the Windows calls, so the code above this
// layer behaves the same on every system. Windows keeps a display counter per
// input queue; here the process has one.
#include "platform/cursor.h"

#include <algorithm>

#include "core/shared.h"

namespace kest::platform {

namespace {

constexpr CursorRect kScreen{0, 0, 1920, 1080};

struct PointerState {
    CursorPoint position{};
    CursorRect clip = kScreen;
    int display_count = 0;
};

Mutexed<PointerState>& pointer_state() {
    static Mutexed<PointerState> state;
    return state;
}

// The confinement is the part of `rect` on the screen. A rectangle that does
// not touch the screen at all leaves the whole screen.
CursorRect confine_to_screen(const CursorRect& rect) {
    const CursorRect cut{std::max(rect.left, kScreen.left), std::max(rect.top, kScreen.top),
                         std::min(rect.right, kScreen.right), std::min(rect.bottom, kScreen.bottom)};
    if (cut.left > cut.right || cut.top > cut.bottom) return kScreen;
    return cut;
}

// Right and bottom are exclusive; an empty rectangle still holds its corner.
std::int32_t clamp_into(std::int32_t value, std::int32_t low, std::int32_t high_exclusive) {
    const std::int32_t high = std::max(low, high_exclusive - 1);
    return std::clamp(value, low, high);
}

CursorPoint clamp_into(const CursorPoint& point, const CursorRect& rect) {
    return {clamp_into(point.x, rect.left, rect.right), clamp_into(point.y, rect.top, rect.bottom)};
}

}  // namespace

Status clip_cursor(std::optional<CursorRect> rect) {
    if (rect && (rect->left > rect->right || rect->top > rect->bottom)) {
        return failf("ClipCursor failed: inverted rectangle ({}, {}, {}, {})", rect->left, rect->top, rect->right,
                     rect->bottom);
    }
    auto state = pointer_state().lock();
    state->clip = rect ? confine_to_screen(*rect) : kScreen;
    state->position = clamp_into(state->position, state->clip);
    return {};
}

Status set_cursor_pos(std::int32_t x, std::int32_t y) {
    auto state = pointer_state().lock();
    state->position = clamp_into(CursorPoint{x, y}, state->clip);
    return {};
}

int show_cursor(bool show) {
    auto state = pointer_state().lock();
    state->display_count += show ? 1 : -1;
    return state->display_count;
}

Result<CursorPoint> cursor_pos() { return pointer_state().lock()->position; }

}  // namespace kest::platform

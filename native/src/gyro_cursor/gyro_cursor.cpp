// Pointer capture for the host: confine, centre and hide the pointer, read it,
// move it back, and give it back. The confinement and visibility live in the
// system; this module only remembers how often it hid the pointer.
#include "gyro_cursor/gyro_cursor.h"

#include <atomic>
#include <cstdint>

#include "kest_lib_corvane.h"

namespace kest::gyro_cursor {

namespace {

std::atomic<bool> g_locked{false};
// Hide calls made by the latest lock that no unlock has undone yet.
std::atomic<std::int32_t> g_hide_count{0};

// Lowers the display counter until the pointer is hidden; answers how many
// calls that took (at least one).
std::int32_t hide_pointer() {
    std::int32_t calls = 0;
    int count = 0;
    do {
        count = platform::show_cursor(false);
        ++calls;
    } while (count >= 0);
    return calls;
}

// Undoes `hidden` hide calls, then raises the counter at least once more and
// until the pointer shows, whoever else lowered it.
void show_pointer(std::int32_t hidden) {
    for (std::int32_t i = 0; i < hidden; ++i) platform::show_cursor(true);
    while (platform::show_cursor(true) < 0) {
    }
}

}  // namespace

platform::CursorPoint capture_centre(const platform::CursorRect& rect) {
    const std::int64_t x = (std::int64_t{rect.left} + rect.right) / 2;
    const std::int64_t y = (std::int64_t{rect.top} + rect.bottom) / 2;
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

}  // namespace kest::gyro_cursor

namespace platform = kest::platform;
namespace gyro_cursor = kest::gyro_cursor;

extern "C" {

bool kest_gyro_cursor_lock(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    const platform::CursorRect rect{left, top, right, bottom};
    // Confinement and centring are best effort: the capture goes on without them.
    (void)platform::clip_cursor(rect);
    const platform::CursorPoint centre = gyro_cursor::capture_centre(rect);
    (void)platform::set_cursor_pos(centre.x, centre.y);
    gyro_cursor::g_hide_count.exchange(gyro_cursor::hide_pointer());
    gyro_cursor::g_locked.exchange(true);
    return true;
}

bool kest_gyro_cursor_unlock(void) {
    (void)platform::clip_cursor(std::nullopt);
    const std::int32_t hidden = gyro_cursor::g_hide_count.exchange(0);
    gyro_cursor::show_pointer(hidden);
    gyro_cursor::g_locked.exchange(false);
    return true;
}

bool kest_gyro_cursor_get_pos(int32_t* x, int32_t* y) {
    if (x == nullptr || y == nullptr) return false;
    const auto position = platform::cursor_pos();
    if (!position) return false;
    *x = position->x;
    *y = position->y;
    return true;
}

bool kest_gyro_cursor_recenter(int32_t x, int32_t y) { return platform::set_cursor_pos(x, y).has_value(); }

bool kest_gyro_cursor_is_locked(void) { return gyro_cursor::g_locked.load(); }

}  // extern "C"

#include "platform/run_loop.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/thread.h"

namespace kest::platform {

namespace {

constexpr UINT kRunTaskMessage = WM_APP + 0x4B1;
// Tasks and notices are neighbours: run_pending takes both in one range, in
// the order they were posted.
constexpr UINT kRunNoticeMessage = WM_APP + 0x4B2;
constexpr UINT kQuitMessage = WM_APP + 0x4B3;
constexpr UINT kDestroyMessage = WM_APP + 0x4B4;
constexpr wchar_t kWindowClass[] = L"KestRunLoopWindow";

using TaskBox = RunLoop::Task;

// A posted notice travels as a pointer; its self reference keeps it alive
// until the message is handled or discarded.
std::shared_ptr<RunLoop::Notice> take_posted_notice(LPARAM lparam) {
    auto* notice = reinterpret_cast<RunLoop::Notice*>(lparam);
    return std::exchange(notice->self_while_waiting, nullptr);
}

// Tasks and notices still queued for a window that goes away are freed unrun.
void discard_queued_tasks(HWND window) {
    MSG msg;
    while (PeekMessageW(&msg, window, kRunTaskMessage, kRunTaskMessage, PM_REMOVE)) {
        delete reinterpret_cast<TaskBox*>(msg.lParam);
    }
    while (PeekMessageW(&msg, window, kRunNoticeMessage, kRunNoticeMessage, PM_REMOVE)) {
        auto notice = take_posted_notice(msg.lParam);
        notice->waiting.store(false);
    }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case kRunTaskMessage: {
            std::unique_ptr<TaskBox> task(reinterpret_cast<TaskBox*>(lparam));
            if (*task) (*task)();
            return 0;
        }
        case kRunNoticeMessage: {
            auto notice = take_posted_notice(lparam);
            notice->run();
            return 0;
        }
        case kQuitMessage:
            PostQuitMessage(0);
            return 0;
        case kDestroyMessage:
            discard_queued_tasks(window);
            DestroyWindow(window);
            return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

// This module's own instance: the class is ours even when another module of
// the process registers one of the same name.
HINSTANCE this_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&window_proc), &module);
    return module;
}

bool register_window_class() {
    // Registration is tried once and its outcome kept; a class that already exists counts as
    // registered.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &window_proc;
        wc.hInstance = this_module();
        wc.lpszClassName = kWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

struct RunLoop::State {
    std::uint64_t owner = 0;
    HWND window = nullptr;
};

Result<std::shared_ptr<RunLoop>> RunLoop::create_for_current_thread(std::function<bool()> /*wake_owner*/) {
    // The owner's message loop wakes for posted messages by itself.
    if (!register_window_class()) return failf("Cannot register the run loop window class: error {}", GetLastError());
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(), nullptr);
    if (!window) return failf("Cannot create the run loop window: error {}", GetLastError());
    auto state = std::make_unique<State>();
    state->owner = current_thread_id();
    state->window = window;
    return std::shared_ptr<RunLoop>(new RunLoop(std::move(state)));
}

RunLoop::RunLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The owner frees unrun tasks at once. From another thread the cleanup is itself a message, so
// tasks posted earlier can still run before it is dispatched.
RunLoop::~RunLoop() {
    if (is_owner_thread()) {
        discard_queued_tasks(state_->window);
        DestroyWindow(state_->window);
    } else {
        // A window can only be destroyed by its own thread.
        PostMessageW(state_->window, kDestroyMessage, 0, 0);
    }
}

bool RunLoop::post(Task task) {
    auto box = std::make_unique<TaskBox>(std::move(task));
    // If posting fails, box still owns the task and frees it on return.
    if (!PostMessageW(state_->window, kRunTaskMessage, 0, reinterpret_cast<LPARAM>(box.get()))) return false;
    (void)box.release();  // the window procedure owns it now
    return true;
}

bool RunLoop::post(const std::shared_ptr<Notice>& notice) {
    if (!notice) return false;
    if (notice->waiting.exchange(true)) return true;
    notice->self_while_waiting = notice;
    if (PostMessageW(state_->window, kRunNoticeMessage, 0, reinterpret_cast<LPARAM>(notice.get()))) return true;
    notice->self_while_waiting.reset();
    notice->waiting.store(false);
    return false;
}

bool RunLoop::is_owner_thread() const { return current_thread_id() == state_->owner; }

std::size_t RunLoop::run_pending() {
    std::size_t ran = 0;
    MSG msg;
    while (PeekMessageW(&msg, state_->window, kRunTaskMessage, kRunNoticeMessage, PM_REMOVE)) {
        DispatchMessageW(&msg);
        ++ran;
    }
    return ran;
}

void RunLoop::run() {
    MSG msg;
    // The null window takes messages for all windows of the thread, so those keep working
    // meanwhile. GetMessageW gives 0 on WM_QUIT and -1 on an error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// PostQuitMessage acts on the calling thread, hence the detour through window_proc.
void RunLoop::quit() { PostMessageW(state_->window, kQuitMessage, 0, 0); }

}  // namespace kest::platform

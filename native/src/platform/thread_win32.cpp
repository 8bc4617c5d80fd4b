#include "platform/thread.h"

#include <windows.h>

#include <string>

namespace kest::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; look it up once.
SetThreadDescriptionFn thread_description_fn() {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc));
    }();
    return fn;
}

using AvSetMmThreadCharacteristicsFn = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);

// avrt.dll is loaded at most once and never unloaded; a failed load or look-up
// is not tried again. Static initialisation is safe when the audio decode
// thread and an output thread get here together.
AvSetMmThreadCharacteristicsFn mm_thread_characteristics_fn() {
    static const AvSetMmThreadCharacteristicsFn fn = [] {
        // Only the system copy: a DLL of that name beside the application must not load.
        HMODULE avrt = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        FARPROC proc = avrt ? GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW") : nullptr;
        return reinterpret_cast<AvSetMmThreadCharacteristicsFn>(reinterpret_cast<void*>(proc));
    }();
    return fn;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    auto fn = thread_description_fn();
    if (!fn) return;
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
    fn(GetCurrentThread(), wide.c_str());
}

void raise_current_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

void set_current_thread_time_critical() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

bool join_pro_audio_task() {
    auto fn = mm_thread_characteristics_fn();
    if (!fn) return false;
    DWORD task_index = 0;
    // The task handle is not kept: the thread never leaves the task.
    return fn(L"Pro Audio", &task_index) != nullptr;
}

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

}  // namespace kest::platform

// corvane_win_v2: the program the user starts. It runs the host application
// from the lib folder beside it, with that folder as DLL directory and first
// on PATH, waits for it and hands its exit code back. It never loads the
// media library itself and shows no window except the start-failure box.
#include <windows.h>

#include <memory>
#include <string>

namespace {

// The classic path limit, terminator included; longer module paths are cut.
constexpr DWORD kModulePathUnits = MAX_PATH;
// The largest value an environment variable can hold.
constexpr DWORD kPathVariableUnits = 32767;
constexpr int kFailureExitCode = 1;

constexpr wchar_t kLibraryFolderName[] = L"lib";
constexpr wchar_t kStartFailureText[] = L"Failed to start Corvane engine from:\n";
constexpr wchar_t kStartFailureCaption[] = L"Corvane Launch Error";

#ifdef CORVANE_LAUNCHER_RECORD_MESSAGE_BOX
// Test builds record the box instead: a real one would wait for a click.
extern "C" int WINAPI corvane_record_message_box(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
constexpr auto kMessageBox = corvane_record_message_box;
#else
constexpr auto kMessageBox = MessageBoxW;
#endif

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr) CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The folder of this program, ending with a backslash; empty when the module
// path cannot be read.
std::wstring launcher_folder() {
    wchar_t module_path[kModulePathUnits] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module_path, kModulePathUnits);
    if (length == 0) return {};
    std::wstring folder(module_path);
    const std::size_t last_backslash = folder.rfind(L'\\');
    folder.resize(last_backslash == std::wstring::npos ? 0 : last_backslash + 1);
    return folder;
}

bool path_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The first candidate that exists, in order; the first one when none does,
// so that the start fails naming it.
std::wstring choose_target(const std::wstring& folder, const std::wstring& library_folder) {
    const std::wstring candidates[] = {
        library_folder + L"\\Corvane_app.exe",
        library_folder + L"\\Corvane.exe",
        folder + L"Corvane_app.exe",
    };
    for (const std::wstring& candidate : candidates) {
        if (path_exists(candidate)) return candidate;
    }
    return candidates[0];
}

std::wstring read_path_variable() {
    std::wstring value(kPathVariableUnits, L'\0');
    DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), kPathVariableUnits);
    if (length >= kPathVariableUnits) {
        // Did not fit with its terminator: `length` is the size it needs.
        value.assign(length, L'\0');
        length = GetEnvironmentVariableW(L"PATH", value.data(), length);
        if (length >= value.size()) length = 0;
    }
    value.resize(length);
    return value;
}

// The host inherits this process's environment, so the library folder is put
// in front here.
void put_library_folder_first_on_path(const std::wstring& library_folder) {
    const std::wstring old_path = read_path_variable();
    const std::wstring new_path = library_folder + L";" + old_path;
    SetEnvironmentVariableW(L"PATH", new_path.c_str());
}

// The quoted target, then the launcher's own arguments exactly as received.
std::wstring host_command_line(const std::wstring& target, const wchar_t* arguments) {
    std::wstring line = L"\"" + target + L"\"";
    if (arguments != nullptr && arguments[0] != L'\0') {
        line += L' ';
        line += arguments;
    }
    return line;
}

int report_start_failure(const std::wstring& target) {
    const std::wstring text = kStartFailureText + target;
    kMessageBox(nullptr, text.c_str(), kStartFailureCaption, MB_ICONERROR | MB_OK);
    return kFailureExitCode;
}

int run_host(const std::wstring& target, const std::wstring& folder, const wchar_t* arguments, int show_command) {
    std::wstring command_line = host_command_line(target, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(show_command);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(target.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process)) {
        return report_start_failure(target);
    }
    const UniqueHandle process_handle(process.hProcess);
    const UniqueHandle thread_handle(process.hThread);
    WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process_handle.get(), &exit_code)) exit_code = 0;
    return static_cast<int>(exit_code);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int show_command) {
    const std::wstring folder = launcher_folder();
    if (folder.empty()) return kFailureExitCode;
    const std::wstring library_folder = folder + kLibraryFolderName;
    const std::wstring target = choose_target(folder, library_folder);
    SetDllDirectoryW(library_folder.c_str());
    put_library_folder_first_on_path(library_folder);
    return run_host(target, folder, arguments, show_command);
}

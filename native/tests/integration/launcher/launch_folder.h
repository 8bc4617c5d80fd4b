#pragma once

// A throw-away copy of the packaged layout: the test build of the launcher as
// corvane_win_v2.exe in a fresh temporary folder, with probe programs placed
// where a case wants the host application to be.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);

// This test program's folder, ending with a backslash.
std::wstring own_folder();

// What the probe standing in for the host application saw.
struct ChildReport {
    std::wstring module;
    std::wstring command_line;
    std::wstring current_directory;
    bool path_set = false;
    std::wstring path;
    unsigned long startup_flags = 0;
    unsigned show_window = 0;
};

// One message box the launcher would have shown.
struct BoxRecord {
    unsigned style = 0;
    bool without_owner = false;
    std::wstring caption;
    std::wstring text;
};

struct LaunchOptions {
    std::wstring arguments;                        // after the launcher's own quoted path
    std::optional<std::wstring> path = L"C:\\x";  // no value: PATH not set at all
    DWORD child_exit_code = 0;
    WORD show_command = SW_SHOWNORMAL;
};

struct LaunchResult {
    DWORD exit_code = 0;
    std::optional<ChildReport> child;
    std::vector<BoxRecord> boxes;
};

class LaunchFolder {
public:
    LaunchFolder();
    ~LaunchFolder();
    LaunchFolder(const LaunchFolder&) = delete;
    LaunchFolder& operator=(const LaunchFolder&) = delete;

    // The launcher's folder, with its trailing backslash.
    const std::wstring& folder() const { return folder_; }

    // Places the probe at `relative` (for example lib\Corvane.exe).
    void add_host(const std::wstring& relative) const;
    // Places an empty folder at `relative`.
    void add_folder(const std::wstring& relative) const;

    // Runs the launcher and waits for it, at most a generous minute.
    LaunchResult launch(const LaunchOptions& options) const;

private:
    std::wstring folder_;
};

}  // namespace corvane_test

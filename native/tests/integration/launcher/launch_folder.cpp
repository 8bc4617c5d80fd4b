#include "launch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane_test {

namespace {

constexpr wchar_t kRecordingLauncher[] = L"corvane_win_v2_recording_box.exe";
constexpr wchar_t kProbe[] = L"launcher_probe_child.exe";
constexpr wchar_t kReportFile[] = L"probe-report.txt";
constexpr wchar_t kBoxLogFile[] = L"message-boxes.txt";
// Only an upper bound for a launcher that hangs; a normal run takes moments.
constexpr DWORD kLaunchTimeoutMs = 60000;
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryDelayMs = 200;

std::wstring upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towupper(c); });
    return text;
}

std::wstring variable_name(const std::wstring& entry) {
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the second one.
    const std::size_t equals = entry.find(L'=', 1);
    // Without a second '=' the position is npos and the whole entry becomes the name. Upper case
    // makes comparisons ignore case, as Windows does, so "Path=..." is recognised as PATH.
    return upper(entry.substr(0, equals));
}

// This process's environment without PATH and the probe's variables, then
// the given entries; sorted by name as the system expects.
std::wstring environment_block(const std::vector<std::wstring>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring name = variable_name(entry);
            // Dropping PATH here is what lets a test run with PATH unset: it comes back only if
            // the caller passes an entry for it.
            if (name == L"PATH" || name.rfind(L"CORVANE_", 0) == 0) continue;
            entries.emplace_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return variable_name(a) < variable_name(b); });
    std::wstring out;
    for (const auto& entry : entries) {
        out += entry;
        out += L'\0';
    }
    // Each entry already carries its own null; this extra one ends the block.
    out += L'\0';
    return out;
}

std::vector<std::wstring> read_lines(const std::wstring& path) {
    // If the file was never written the stream fails to open and the result is empty, which
    // launch() takes to mean that no probe ran.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<std::wstring> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(widen(line));
    return lines;
}

// Records as message_box_recorder.cpp writes them.
std::vector<BoxRecord> read_boxes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<BoxRecord> boxes;
    std::string style, owner, caption, length;
    while (std::getline(in, style) && std::getline(in, owner) && std::getline(in, caption) &&
           std::getline(in, length)) {
        // The text is read by its byte count because it may contain line breaks itself. The next
        // record's style line follows directly after the last byte.
        std::string text(std::stoul(length), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        boxes.push_back({static_cast<unsigned>(std::stoul(style)), owner == "1", widen(caption), widen(text)});
    }
    return boxes;
}

// The folder must end with a backslash, since names are appended to it directly. Failures are
// ignored, so calling this for a folder that does not exist is harmless; the constructor does so
// on a fresh name.
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances
            // the search. Following "." or ".." would recurse without end or leave the folder.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(path + L"\\");
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        // Closed before the removal below, because an open search can keep the folder from being
        // removed.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// Creates each folder that leads to the last component, but not that component: "lib\Corvane.exe"
// creates "lib", and a name without a backslash creates nothing. A folder that already exists just
// makes the call fail, which is ignored, so several hosts can share "lib".
void create_parents(const std::wstring& folder, const std::wstring& relative) {
    for (std::size_t slash = relative.find(L'\\'); slash != std::wstring::npos;
         slash = relative.find(L'\\', slash + 1)) {
        CreateDirectoryW((folder + relative.substr(0, slash)).c_str(), nullptr);
    }
}

}  // namespace

std::string narrow(const std::wstring& text) {
    // The conversion rejects a length of zero, so empty text is answered here. Passing the
    // explicit length in both calls, first to measure and then to fill, keeps a terminator out of
    // the result.
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::wstring own_folder() {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring folder(module);
    // Keeps everything up to and including the last backslash, so file names can be appended
    // directly.
    folder.resize(folder.rfind(L'\\') + 1);
    return folder;
}

LaunchFolder::LaunchFolder() {
    static std::atomic<unsigned> sequence{0};
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id separates test programs running at the same time, and the counter separates
    // folders within one process. Process ids get reused, so the removal below clears anything an
    // earlier run left under the same name.
    folder_ = std::wstring(temp) + L"corvane-launch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(sequence++) + L"\\";
    remove_tree(folder_);
    EXPECT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr)) << narrow(folder_);
    // The recording build takes on the shipping name in the copy. The two builds need different
    // names beside this program, because resources_test.cpp reads the shipping one there.
    EXPECT_TRUE(CopyFileW((own_folder() + kRecordingLauncher).c_str(), (folder_ + L"corvane_win_v2.exe").c_str(), FALSE))
        << "the test build of the launcher must sit beside this program";
}

LaunchFolder::~LaunchFolder() { remove_tree(folder_); }

// Every host is a copy of the same probe, so a test tells them apart by the module path in the
// report.
void LaunchFolder::add_host(const std::wstring& relative) const {
    create_parents(folder_, relative);
    EXPECT_TRUE(CopyFileW((own_folder() + kProbe).c_str(), (folder_ + relative).c_str(), FALSE)) << narrow(relative);
}

void LaunchFolder::add_folder(const std::wstring& relative) const {
    create_parents(folder_, relative);
    EXPECT_TRUE(CreateDirectoryW((folder_ + relative).c_str(), nullptr)) << narrow(relative);
}

LaunchResult LaunchFolder::launch(const LaunchOptions& options) const {
    const std::wstring report_path = folder_ + kReportFile;
    const std::wstring box_log_path = folder_ + kBoxLogFile;
    DeleteFileW(report_path.c_str());
    DeleteFileW(box_log_path.c_str());

    std::vector<std::wstring> extra = {
        L"CORVANE_PROBE_REPORT=" + report_path,
        L"CORVANE_PROBE_EXIT_CODE=" + std::to_wstring(options.child_exit_code),
        L"CORVANE_TEST_MESSAGE_BOX_LOG=" + box_log_path,
    };
    if (options.path) extra.push_back(L"PATH=" + *options.path);
    std::wstring environment = environment_block(extra);

    const std::wstring launcher = folder_ + L"corvane_win_v2.exe";
    std::wstring command_line = L"\"" + launcher + L"\"";
    if (!options.arguments.empty()) command_line += L" " + options.arguments;

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = options.show_command;
    PROCESS_INFORMATION process{};
    // Started from this program's folder, so the launcher has to set the host's own.
    const std::wstring start_directory = own_folder();
    LaunchResult result;
    // On a loaded machine wine now and then fails a process start with
    // ERROR_INTERNAL_ERROR; that says nothing about the launcher, so try again.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
        if (attempt > 0) Sleep(kStartRetryDelayMs);
        started = CreateProcessW(launcher.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT, environment.data(), start_directory.c_str(), &startup,
                                 &process);
        start_error = started ? 0 : GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR) break;
    }
    if (!started) {
        ADD_FAILURE() << "cannot start the launcher, error " << start_error;
        result.exit_code = ~DWORD{0};
        return result;
    }
    if (WaitForSingleObject(process.hProcess, kLaunchTimeoutMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the launcher did not end";
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, kLaunchTimeoutMs);
    }
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    const std::vector<std::wstring> report = read_lines(report_path);
    if (report.size() >= 7) {
        ChildReport child;
        child.module = report[0];
        child.command_line = report[1];
        child.current_directory = report[2];
        child.path_set = report[3] == L"1";
        child.path = report[4];
        child.startup_flags = std::wcstoul(report[5].c_str(), nullptr, 10);
        child.show_window = static_cast<unsigned>(std::wcstoul(report[6].c_str(), nullptr, 10));
        result.child = child;
    }
    result.boxes = read_boxes(box_log_path);
    return result;
}

}  // namespace corvane_test

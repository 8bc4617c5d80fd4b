// Stands in for the host application: writes what it was started with to the
// file named by CORVANE_PROBE_REPORT and exits with CORVANE_PROBE_EXIT_CODE.
// Report lines (UTF-8): module path, command line, current directory, whether
// PATH is set, PATH, start-up flags, show command.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring variable(const wchar_t* name, bool* present = nullptr) {
    std::wstring value(32767, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (present) *present = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    value.resize(length < value.size() ? length : 0);
    return value;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    wchar_t directory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, directory);
    bool path_set = false;
    const std::wstring path = variable(L"PATH", &path_set);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);

    const std::wstring report = variable(L"CORVANE_PROBE_REPORT");
    if (FILE* out = _wfopen(report.c_str(), L"wb")) {
        std::fprintf(out, "%s\n%s\n%s\n%d\n%s\n%lu\n%u\n", utf8(module).c_str(), utf8(GetCommandLineW()).c_str(),
                     utf8(directory).c_str(), path_set ? 1 : 0, utf8(path).c_str(),
                     static_cast<unsigned long>(startup.dwFlags), static_cast<unsigned>(startup.wShowWindow));
        std::fclose(out);
    }
    return static_cast<int>(std::wcstoul(variable(L"CORVANE_PROBE_EXIT_CODE").c_str(), nullptr, 10));
}

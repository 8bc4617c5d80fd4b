// Linked into the test build of the launcher in place of MessageBoxW: appends
// one record to the file named by CORVANE_TEST_MESSAGE_BOX_LOG, as if the user
// had pressed OK at once. A record is four lines (style, 1 when there is no
// owner window, caption, byte length of the text) and then the text (UTF-8).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

}  // namespace

extern "C" int WINAPI corvane_record_message_box(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style) {
    wchar_t log_path[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"CORVANE_TEST_MESSAGE_BOX_LOG", log_path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return IDOK;
    if (FILE* out = _wfopen(log_path, L"ab")) {
        const std::string body = utf8(text);
        std::fprintf(out, "%u\n%d\n%s\n%zu\n", style, owner == nullptr ? 1 : 0, utf8(caption).c_str(), body.size());
        std::fwrite(body.data(), 1, body.size(), out);
        std::fclose(out);
    }
    return IDOK;
}

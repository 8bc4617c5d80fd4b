/*
 * Implements the library handle over the Windows loader, converting UTF-8 names to UTF-16 before
 * each load or look-up.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

namespace kest::platform {

namespace {

std::wstring widen(std::string_view text) {
    // The first call only measures and the second fills the string. The length is passed
    // explicitly, so no terminator is counted, and empty text gives an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

}  // namespace

// Both LoadLibraryW and GetModuleHandleExW with flags 0 add a reference, so one FreeLibrary per
// handle balances it.
void DynamicLibrary::Closer::operator()(void* handle) const { FreeLibrary(static_cast<HMODULE>(handle)); }

Result<DynamicLibrary> DynamicLibrary::load(const std::string& path) {
    HMODULE module = LoadLibraryW(widen(path).c_str());
    if (!module) return failf("Cannot load {}: error {}", path, GetLastError());
    return DynamicLibrary(module);
}

std::optional<DynamicLibrary> DynamicLibrary::find_loaded(std::string_view base_name) {
    // Never loads; takes a reference of our own so the module stays while we
    // use it.
    HMODULE module = nullptr;
    const std::wstring name = widen(file_name_for(base_name));
    if (!GetModuleHandleExW(0, name.c_str(), &module) || !module) return std::nullopt;
    return DynamicLibrary(module);
}

std::string DynamicLibrary::file_name_for(std::string_view base_name) { return std::string(base_name) + ".dll"; }

void* DynamicLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_.get()), name));
}

}  // namespace kest::platform

/*
 * Implements the library handle over dlopen: loading and finding each take one reference to the
 * module, and the closer gives it back with dlclose.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace kest::platform {

void DynamicLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

Result<DynamicLibrary> DynamicLibrary::load(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* why = dlerror();
        return failf("Cannot load {}: {}", path, why ? why : "unknown error");
    }
    return DynamicLibrary(handle);
}

std::optional<DynamicLibrary> DynamicLibrary::find_loaded(std::string_view base_name) {
    const std::string name = file_name_for(base_name);
    // With RTLD_NOLOAD, dlopen returns null for a module that is not loaded yet, but on success it
    // still adds a reference for the returned object.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return std::nullopt;
    return DynamicLibrary(handle);
}

std::string DynamicLibrary::file_name_for(std::string_view base_name) {
    return "lib" + std::string(base_name) + ".so";
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_.get(), name); }

}  // namespace kest::platform

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kest::platform {

// A shared library of this process, by a reference that keeps it loaded while
// this object lives. Symbols are plain addresses; callers cast them to the
// function type they declared.
class DynamicLibrary {
public:
    // Loads a library from a path (or a file name that the system's search
    // finds) and makes its exports visible to later global look-ups, as a host
    // does with its plugins and engine.
    static Result<DynamicLibrary> load(const std::string& path);

    // Finds a library that is already loaded, by its base name without the
    // system's prefix and suffix ("x" for libx.so or x.dll); never loads it.
    static std::optional<DynamicLibrary> find_loaded(std::string_view base_name);

    // The file name the system gives a library of this base name.
    static std::string file_name_for(std::string_view base_name);

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;

    DynamicLibrary(DynamicLibrary&&) noexcept = default;
    DynamicLibrary& operator=(DynamicLibrary&&) noexcept = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary() = default;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    explicit DynamicLibrary(void* handle) : handle_(handle) {}

    std::unique_ptr<void, Closer> handle_;
};

// Casts a symbol's address to a function pointer type.
template <class Fn>
Fn symbol_as(void* address) {
    return reinterpret_cast<Fn>(address);
}

}  // namespace kest::platform

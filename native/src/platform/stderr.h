#pragma once

#include <string_view>

namespace kest::platform {

// Writes the bytes to the process's standard error as one unit: writers of
// different threads never interleave. The bytes go out unchanged (no line-end
// translation). A missing or failing standard error loses them silently.
void write_stderr(std::string_view bytes);

}  // namespace kest::platform

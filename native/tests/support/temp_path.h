#pragma once

#include <filesystem>
#include <string_view>

namespace kest::test {

// A path in the temporary folder for `file_name` ("audio.mp4") that no other
// test of this run or of a test program running beside it (the sanitizer
// trees run side by side) uses: "audio-{process tag}-{counter}.mp4". The
// extension stays last, since the recorder picks its container by it; a
// folder in the name stays a folder.
// Nothing is created.
std::filesystem::path unique_temp_path(std::string_view file_name);

}  // namespace kest::test

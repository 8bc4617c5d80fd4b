/*
 * Builds distinct temporary paths from a random per-process tag and an atomic counter, so
 * concurrent calls get different numbers.
 */
#include "support/temp_path.h"

#include <fmt/format.h>

#include <atomic>
#include <random>

namespace kest::test {

std::filesystem::path unique_temp_path(std::string_view file_name) {
    static const unsigned process_tag = std::random_device{}();
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path name(file_name);
    // "logs/audio.mp4" becomes logs/audio-{tag}-0.mp4 on the first call.
    return std::filesystem::temp_directory_path() / name.parent_path() /
           fmt::format("{}-{:08x}-{}{}", name.stem().string(), process_tag, counter.fetch_add(1),
                       name.extension().string());
}

}  // namespace kest::test

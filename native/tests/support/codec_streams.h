#pragma once

// Real encoded video streams for tests: where the generated files live and
// how to cut them into access units (one coded picture each, with the
// parameter sets that precede it).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::test {

enum class StreamCodec { H264, H265, AV1 };

using AccessUnit = std::vector<std::uint8_t>;

// Full path of a generated stream, e.g. "h264_solid.h264".
std::string test_stream_path(std::string_view file_name);

// The file's bytes; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// H.264 and H.265 through FFmpeg's parsers; AV1 (low-overhead OBU stream) at
// its temporal delimiters.
std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream, StreamCodec codec);

// read_file + split_access_units; empty when the file is missing.
std::vector<AccessUnit> load_access_units(std::string_view file_name, StreamCodec codec);

// The colour of the generated solid clips.
inline constexpr std::uint8_t kSolidRed = 200;
inline constexpr std::uint8_t kSolidGreen = 40;
inline constexpr std::uint8_t kSolidBlue = 80;

}  // namespace kest::test

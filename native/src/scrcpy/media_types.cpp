/*
 * Turns codec ids into text for people to read. Ids outside the switch, 0 and 1 included, share
 * the name Unknown, while format_codec_id keeps them apart: 1 becomes 0x00000001.
 */
#include "scrcpy/media_types.h"

#include <fmt/format.h>

namespace kest {

std::string_view codec_name(CodecId id) {
    switch (id) {
        case codec_id::kH264: return "H.264";
        case codec_id::kH265: return "H.265/HEVC";
        case codec_id::kAv1: return "AV1";
        case codec_id::kVp8: return "VP8";
        case codec_id::kVp9: return "VP9";
        case codec_id::kOpus: return "Opus";
        case codec_id::kAac: return "AAC";
        case codec_id::kFlac: return "FLAC";
        case codec_id::kRaw: return "PCM/RAW";
        default: return "Unknown";
    }
}

std::string format_codec_id(CodecId id) { return fmt::format("0x{:08X}", id); }

}  // namespace kest

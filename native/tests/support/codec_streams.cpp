/*
 * Loads encoded test clips and cuts them into access units. A file name is resolved against the
 * stream directory, the file is read whole, and the codec decides between libavcodec's parser and
 * a hand-written walk over AV1 OBUs. A missing file or a parser that cannot be created gives an
 * empty list instead of an error, so callers have to check for that. The returned units are copies
 * and do not refer to the input buffer.
 */
#include "support/codec_streams.h"

#include <fstream>
#include <iterator>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#ifndef KEST_TEST_STREAMS_DIR
// Fallback relative to the working directory, used when the build does not define the path.
#define KEST_TEST_STREAMS_DIR "test-streams"
#endif

namespace kest::test {

namespace {

struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
// avcodec_free_context wants the address of the pointer so it can null it; here that is the
// deleter's own by-value copy.
struct ContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};

std::vector<AccessUnit> split_with_parser(std::span<const std::uint8_t> stream, AVCodecID id) {
    std::vector<AccessUnit> units;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(avcodec_find_decoder(id)));
    if (!parser || !context) return units;
    // The parser reads up to the padding beyond the input.
    std::vector<std::uint8_t> padded(stream.begin(), stream.end());
    // Only the buffer grows. The length given to the parser stays that of the real stream, so the
    // zero padding is not parsed as data.
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const std::uint8_t* data = padded.data();
    int left = static_cast<int>(stream.size());
    // A final call with no input flushes the last access unit.
    for (bool flushing = false;;) {
        std::uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser.get(), context.get(), &out, &out_size, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        // The output pointer belongs to the parser or the input and may not survive the next call,
        // hence the copy.
        if (out_size > 0) units.emplace_back(out, out + out_size);
        if (flushing) break;
        // Without consumed input or output the loop would repeat the same call forever. Zero bytes
        // used together with a finished unit is still progress.
        if (used < 0 || (used == 0 && out_size == 0)) break;
        data += used;
        left -= used;
        if (left == 0) flushing = true;
    }
    return units;
}

// Reads one leb128 value; false when it runs past the end.
bool read_leb128(std::span<const std::uint8_t> s, std::size_t& pos, std::uint64_t& value) {
    // Each byte carries seven bits, lowest group first, and a set top bit means another follows:
    // 0xAC 0x02 gives 44 + (2 << 7) = 300. More than eight bytes is rejected.
    value = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos >= s.size()) return false;
        const std::uint8_t b = s[pos++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

std::vector<AccessUnit> split_av1_temporal_units(std::span<const std::uint8_t> stream) {
    constexpr int kTemporalDelimiter = 2;
    std::vector<AccessUnit> units;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        // Remembered before the header is read, so the copied range includes header, extension and
        // size field as well as the payload.
        const std::size_t start = pos;
        const std::uint8_t header = stream[pos++];
        // For header 0x12 the type is (0x12 >> 3) & 0x0F = 2, a temporal delimiter, with no
        // extension byte and a size field present.
        const int type = (header >> 3) & 0x0F;
        const bool has_extension = (header & 0x04) != 0;
        const bool has_size = (header & 0x02) != 0;
        if (has_extension) ++pos;
        std::uint64_t size = 0;
        // The size is compared with the bytes that remain, because adding a huge value to pos
        // first could wrap around.
        if (!has_size || !read_leb128(stream, pos, size) || size > stream.size() - std::min(pos, stream.size())) {
            break;  // not a stream this helper produces
        }
        pos += size;
        // A delimiter opens a new unit. The empty check gives OBUs that come before the first
        // delimiter a unit to go into.
        if (type == kTemporalDelimiter || units.empty()) units.emplace_back();
        units.back().insert(units.back().end(), stream.begin() + start, stream.begin() + pos);
    }
    return units;
}

}  // namespace

std::string test_stream_path(std::string_view file_name) {
    return std::string(KEST_TEST_STREAMS_DIR) + "/" + std::string(file_name);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream, StreamCodec codec) {
    switch (codec) {
        case StreamCodec::H264: return split_with_parser(stream, AV_CODEC_ID_H264);
        case StreamCodec::H265: return split_with_parser(stream, AV_CODEC_ID_HEVC);
        case StreamCodec::AV1: return split_av1_temporal_units(stream);
    }
    return {};
}

std::vector<AccessUnit> load_access_units(std::string_view file_name, StreamCodec codec) {
    const auto bytes = read_file(test_stream_path(file_name));
    // An empty file is treated like a missing one.
    if (bytes.empty()) return {};
    return split_access_units(bytes, codec);
}

}  // namespace kest::test

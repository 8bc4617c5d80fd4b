#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "platform/thread.h"
#include "scrcpy/demuxer/demux_io.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/demuxer/packet_header.h"

namespace kest {

namespace {

using demux_detail::HeaderReader;
using std::chrono::milliseconds;

constexpr milliseconds kStartReadTimeout{4000};
constexpr std::size_t kScratchCapacity = 65536;
constexpr std::size_t kPoolBuffers = 16;

// What the demux thread owns. Members are destroyed bottom to top: the
// sending end goes before the socket closes.
struct AudioDemuxContext {
    platform::TcpStream socket;
    RunningFlag running;
    std::optional<Sender<MediaPacket>> sender;
    // Set only when the stream began without a codec id; the loop then parses this header before
    // reading another.
    std::optional<PacketHeaderBytes> pending_header;
};

bool is_audio_codec(CodecId id) {
    return id == codec_id::kOpus || id == codec_id::kAac || id == codec_id::kFlac || id == codec_id::kRaw;
}

void audio_demux_loop(AudioDemuxContext& ctx) {
    std::vector<std::uint8_t> scratch;
    scratch.reserve(kScratchCapacity);
    const auto pool = packet_pool_new(kPoolBuffers);
    const auto started = std::chrono::steady_clock::now();
    (void)ctx.socket.set_read_timeout(demux_detail::kLoopReadTimeout);
    HeaderReader headers(ctx.pending_header);

    while (ctx.running->load()) {
        auto outcome = headers.next(ctx.socket);
        if (std::holds_alternative<HeaderReader::Retry>(outcome)) continue;
        if (std::holds_alternative<HeaderReader::Broken>(outcome)) return;
        const auto& header = std::get<PacketHeaderBytes>(outcome);

        const std::uint64_t receive_time = demux_detail::micros_since(started);
        const PacketFields fields = parse_audio_header(header);
        if (fields.payload_size == 0 || fields.payload_size > kMaxAudioPayload) {
            log_error(log_target::kDemux, "Invalid audio packet size: {}", fields.payload_size);
            return;
        }
        if (scratch.size() < fields.payload_size) scratch.resize(fields.payload_size);
        const std::span<std::uint8_t> payload(scratch.data(), fields.payload_size);
        if (!ctx.socket.read_exact(payload)) return;

        MediaPacket packet{packet_pool_take(pool, payload.size()), fields.pts, receive_time, fields.is_config, false};
        packet.payload.append(payload);
        if (!demux_detail::hand_over(*ctx.sender, std::move(packet), ctx.running)) return;
    }
}

void audio_demux_thread_main(AudioDemuxContext ctx) {
    platform::raise_current_thread_priority();
    audio_demux_loop(ctx);
    log_info(log_target::kDemux, "Audio demux thread exited");
    // The sending end goes first, so the decode side learns of the end before the socket is
    // closed. Resetting `running` drops this thread's handle and does not store false in the flag.
    ctx.sender.reset();
    ctx.running.reset();
    ctx.socket.close();
}

}  // namespace

Result<AudioDemuxer> audio_demuxer_start(platform::TcpStream socket, RunningFlag running) {
    if (auto set = socket.set_nodelay(true); !set) return fail(set.error().to_error());
    if (auto set = socket.set_read_timeout(kStartReadTimeout); !set) return fail(set.error().to_error());

    PacketHeaderBytes first{};
    if (auto read = socket.read_exact(std::span(first).first(4)); !read) return fail(read.error().to_error());
    CodecId codec = read_be32(first);
    std::optional<PacketHeaderBytes> pending;
    // Tested before the codec check, whose else branch would take this value for the start of a
    // packet header.
    if (codec == codec_id::kDisabled) return fail("Audio stream explicitly disabled by device");
    if (is_audio_codec(codec)) {
        log_info(log_target::kDemux, "Negotiated audio codec: {} ({})", format_codec_id(codec), codec_name(codec));
    } else {
        log_info(log_target::kDemux, "Stream meta not sent by device; using default Raw PCM audio parser");
        // The four bytes read are already part of a packet header; the other eight complete its
        // twelve.
        if (auto read = socket.read_exact(std::span(first).subspan(4)); !read) return fail(read.error().to_error());
        pending = first;
        codec = codec_id::kRaw;
    }

    auto [sender, receiver] = bounded<MediaPacket>(kPacketChannelCapacity);
    auto ctx = std::make_shared<AudioDemuxContext>(
        AudioDemuxContext{std::move(socket), std::move(running), std::move(sender), pending});
    // The lambda holds just a pointer, and the thread moves the context out of it into its own
    // parameter.
    auto thread = NamedThread::spawn("scrcpy-audio-demux", [ctx] { audio_demux_thread_main(std::move(*ctx)); });
    if (!thread) return fail(std::move(thread.error()));
    return AudioDemuxer{std::move(receiver), codec, std::move(*thread)};
}

}  // namespace kest

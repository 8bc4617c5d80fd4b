#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/thread.h"
#include "scrcpy/demuxer/demux_io.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/demuxer/packet_header.h"
#include "scrcpy/demuxer/packet_merger.h"

namespace kest {

namespace {

using demux_detail::HeaderReader;
using std::chrono::milliseconds;

constexpr milliseconds kStartReadTimeout{1500};
constexpr milliseconds kProbeBudget{200};
constexpr milliseconds kProbeNap{5};
constexpr std::size_t kScratchCapacity = 524288;
constexpr std::size_t kPoolBuffers = 16;

// What the demux thread owns. Members are destroyed bottom to top: the
// sending end goes before the socket closes.
struct VideoDemuxContext {
    platform::TcpStream socket;
    RunningFlag running;
    std::shared_ptr<VideoDims> dims;
    std::optional<Sender<MediaPacket>> sender;
    // When false, configuration packets are sent on as packets of their own with is_config set.
    bool merge = true;
    std::optional<PacketHeaderBytes> pending_header;
    // Changes at most once in the loop, from Session to Classic, and never back.
    VideoLayout layout = VideoLayout::Session;
};

bool is_video_codec(CodecId id) {
    return id == codec_id::kH264 || id == codec_id::kH265 || id == codec_id::kAv1 || id == codec_id::kVp8 ||
           id == codec_id::kVp9;
}

bool merges_config(CodecId id) { return id == codec_id::kH264 || id == codec_id::kH265; }

// Looks for the optional size header without consuming anything. Only the
// switch to non-blocking mode can fail the start; every other trouble means
// "no size header".
platform::IoResult<std::optional<Dimensions>> probe_size_header(platform::TcpStream& socket) {
    const auto started = std::chrono::steady_clock::now();
    // The socket is still non-blocking on return, so the caller has to restore blocking mode
    // before its next read.
    if (auto set = socket.set_nonblocking(true); !set) return std::unexpected(std::move(set.error()));
    std::array<std::uint8_t, kSizeHeaderSize> peeked{};
    // One try about every 5 ms for 200 ms, so at most some 40 tries delay a stream that stays
    // silent.
    while (std::chrono::steady_clock::now() - started < kProbeBudget) {
        auto got = socket.peek(peeked);
        // Peeking leaves the bytes in the socket, so each try sees them from the first one again.
        // Fewer than eight means waiting for more; with all eight there, the answer is final,
        // whether they are accepted or not.
        if (got && *got == kSizeHeaderSize) return accept_size_header(peeked);
        if (!got && !got.error().is_retryable()) return std::optional<Dimensions>{};
        std::this_thread::sleep_for(kProbeNap);
    }
    return std::optional<Dimensions>{};
}

void video_demux_loop(VideoDemuxContext& ctx) {
    std::vector<std::uint8_t> scratch;
    scratch.reserve(kScratchCapacity);
    const auto pool = packet_pool_new(kPoolBuffers);
    const auto started = std::chrono::steady_clock::now();
    PacketMerger merger;
    (void)ctx.socket.set_read_timeout(demux_detail::kLoopReadTimeout);
    HeaderReader headers(ctx.pending_header);

    while (ctx.running->load()) {
        auto outcome = headers.next(ctx.socket);
        if (std::holds_alternative<HeaderReader::Retry>(outcome)) continue;
        if (const auto* broken = std::get_if<HeaderReader::Broken>(&outcome)) {
            log_info(log_target::kDemux, "Video stream connection ended: {}", broken->text);
            return;
        }
        const auto& header = std::get<PacketHeaderBytes>(outcome);

        if (ctx.layout == VideoLayout::Session && has_session_bit(header)) {
            if (const auto dims = session_packet_dimensions(header)) {
                log_info(log_target::kDemux, "Video rotation/resize session change: {}x{}", dims->width,
                         dims->height);
                *ctx.dims->lock() = *dims;
                merger.reset();
                continue;
            }
            // Not a plausible session packet: the device speaks the classic
            // layout, and this header is its first configuration packet.
            ctx.layout = VideoLayout::Classic;
        }

        const std::uint64_t receive_time = demux_detail::micros_since(started);
        const PacketFields fields = parse_video_header(header, ctx.layout);
        if (fields.payload_size == 0 || fields.payload_size > kMaxVideoPayload) {
            log_error(log_target::kDemux, "Invalid video packet size: {} (raw header: {})", fields.payload_size,
                      format_header_bytes(header));
            return;
        }
        if (scratch.size() < fields.payload_size) scratch.resize(fields.payload_size);
        const std::span<std::uint8_t> payload(scratch.data(), fields.payload_size);
        if (!ctx.socket.read_exact(payload)) {
            log_error(log_target::kDemux, "Failed reading {} bytes packet payload", fields.payload_size);
            return;
        }

        std::span<const std::uint8_t> to_send = payload;
        if (ctx.merge) {
            const auto merged = merger.merge(fields.is_config, payload);
            if (!merged) continue;  // configuration held for the next media packet
            to_send = *merged;
        }
        MediaPacket packet{packet_pool_take(pool, to_send.size()), fields.pts, receive_time, fields.is_config,
                           fields.is_key_frame};
        packet.payload.append(to_send);
        if (!demux_detail::hand_over(*ctx.sender, std::move(packet), ctx.running)) return;
    }
}

void video_demux_thread_main(VideoDemuxContext ctx) {
    platform::raise_current_thread_priority();
    video_demux_loop(ctx);
    log_info(log_target::kDemux, "Video demux thread exited");
    // The sending end is dropped before the socket closes, so the decode side sees the end of the
    // stream first. The flag itself is not changed here.
    ctx.dims.reset();
    ctx.sender.reset();
    ctx.running.reset();
    ctx.socket.close();
}

}  // namespace

Result<VideoDemuxer> video_demuxer_start(platform::TcpStream socket, RunningFlag running,
                                         std::shared_ptr<VideoDims> dims) {
    if (auto set = socket.set_nodelay(true); !set) return fail(set.error().to_error());
    if (auto set = socket.set_read_timeout(kStartReadTimeout); !set) return fail(set.error().to_error());

    PacketHeaderBytes first{};
    if (auto read = socket.read_exact(std::span(first).first(4)); !read) return fail(read.error().to_error());
    CodecId codec = read_be32(first);
    // Both special values are tested before the codec check, which would otherwise treat them as
    // the start of a packet header.
    if (codec == codec_id::kDisabled) return fail("Video stream explicitly disabled by device");
    if (codec == codec_id::kConfigError) return fail("Video stream configuration error on device");

    Dimensions initial;
    VideoDemuxContext ctx;
    if (is_video_codec(codec)) {
        log_info(log_target::kDemux, "Detected negotiated video codec: {} ({})", format_codec_id(codec),
                 codec_name(codec));
        auto probed = probe_size_header(socket);
        if (!probed) return fail(probed.error().to_error());
        // Undoes the probe's mode change; the reads from here on rely on blocking with a time-out.
        if (auto set = socket.set_nonblocking(false); !set) return fail(set.error().to_error());
        if (auto set = socket.set_read_timeout(kStartReadTimeout); !set) return fail(set.error().to_error());
        if (*probed) {
            // The probe only peeked, so the eight bytes must now be consumed, or the loop would
            // read them as part of a packet header.
            std::array<std::uint8_t, kSizeHeaderSize> size_header{};
            if (auto read = socket.read_exact(size_header); !read) return fail(read.error().to_error());
            const Dimensions size{read_be32(size_header), read_be32(std::span(size_header).subspan(4))};
            log_info(log_target::kDemux, "Session dimensions parsed (Scrcpy 3.x header): {}x{} ({})", size.width,
                     size.height, codec_name(codec));
            initial = size;
            ctx.layout = VideoLayout::Classic;
        } else {
            log_info(log_target::kDemux, "No initial size header; video dimensions will be received dynamically ({})",
                     codec_name(codec));
            ctx.layout = VideoLayout::Session;
        }
        ctx.merge = merges_config(codec);
    } else {
        log_info(log_target::kDemux, "Stream meta not sent by device; using default H.264 packet parser");
        if (auto read = socket.read_exact(std::span(first).subspan(4)); !read) return fail(read.error().to_error());
        // Four bytes from the codec read plus these eight form the complete first header, which
        // the loop handles like any other.
        ctx.pending_header = first;
        codec = codec_id::kH264;
        ctx.layout = VideoLayout::Session;
        ctx.merge = true;
    }

    auto [sender, receiver] = bounded<MediaPacket>(kPacketChannelCapacity);
    ctx.socket = std::move(socket);
    ctx.running = std::move(running);
    ctx.dims = std::move(dims);
    ctx.sender.emplace(std::move(sender));
    auto shared = std::make_shared<VideoDemuxContext>(std::move(ctx));
    auto thread = NamedThread::spawn("scrcpy-video-demux", [shared] { video_demux_thread_main(std::move(*shared)); });
    // On this path the context still owns the socket and the sending end, and both go when the
    // last pointer to it does.
    if (!thread) return fail(std::move(thread.error()));
    return VideoDemuxer{std::move(receiver), codec, initial.width, initial.height, std::move(*thread)};
}

}  // namespace kest

/*
 * Plays one input as a device's traffic and checks what the demuxer makes of it. A loopback pair
 * is opened, a writer thread sends the bytes and closes its end, and the calling thread drains the
 * packet channel of an audio or video demuxer that owns the other end. The demuxer thread is
 * joined after draining, and the writer last. A broken limit prints a message and aborts the
 * process, so it shows up as a crash under a fuzzer as well as in a test.
 */
#include "support/demux_replay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include "platform/socket.h"
#include "scrcpy/demuxer/demuxer.h"
#include "scrcpy/demuxer/packet_header.h"
#include "scrcpy/demuxer/packet_merger.h"

namespace kest::test {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void violated(const char* what, std::size_t value) {
    std::fprintf(stderr, "demux replay: %s (%zu)\n", what, value);
    std::abort();
}

struct Connection {
    platform::TcpStream device;  // the side that plays the input
    platform::TcpStream library; // the side the demuxer owns
};

bool connect_pair(Connection& out) {
    auto listener = platform::TcpListener::bind_loopback();
    if (!listener) return false;
    // Connecting before accepting works on a single thread because the system completes the
    // handshake in the listener's backlog.
    auto client = platform::TcpStream::connect("127.0.0.1:" + std::to_string(listener->port()));
    if (!client) return false;
    auto accepted = listener->accept(10s);
    if (!accepted) return false;
    // Filled in once both ends exist, so a failure leaves the output untouched.
    out.library = std::move(*client);
    out.device = std::move(*accepted);
    return true;
}

template <class Demuxer>
std::size_t drain(Demuxer& demuxer, bool drop_after_first, std::size_t limit) {
    std::size_t count = 0;
    for (;;) {
        // The 30 seconds bound a hang. Timeout is a violation, while the other receive error means
        // the channel has ended, which is the normal way out.
        auto got = demuxer.packets.recv_timeout(30s);
        auto* packet = std::get_if<MediaPacket>(&got);
        if (packet == nullptr) {
            if (std::get<RecvError>(got) == RecvError::Timeout) violated("demux thread did not end", count);
            return count;
        }
        if (packet->payload.empty()) violated("empty payload handed over", count);
        if (packet->payload.size() > limit) violated("payload above the limit", packet->payload.size());
        ++count;
        // Moving the channel into a local destroys it on return, while the demuxer object stays
        // with the caller, who still joins its thread.
        if (drop_after_first) {
            // The decode side goes away: the thread must end at its next hand-over.
            auto gone = std::move(demuxer.packets);
            return count;
        }
    }
}

}  // namespace

ReplayOutcome replay_demux_input(std::span<const std::uint8_t> input) {
    ReplayOutcome outcome;
    if (input.empty()) return outcome;
    // The remaining bits of this byte are ignored. For example 0x03 means audio with the receiver
    // dropped after one packet, and 0x00 means video drained to the end.
    const bool audio = (input[0] & 1) != 0;
    const bool drop_after_first = (input[0] & 2) != 0;
    const auto stream = input.subspan(1);

    Connection conn;
    if (!connect_pair(conn)) return outcome;
    // Writing needs its own thread: a long input could fill the socket buffers and block before
    // anyone reads. Closing afterwards gives the demuxer its end of stream. The lambda refers to
    // conn and views the input, so it has to be joined before this function returns.
    std::thread device([&conn, stream] {
        (void)conn.device.set_write_timeout(std::chrono::milliseconds(30000));
        (void)conn.device.write_all(stream);  // fails once the demuxer has hung up early
        conn.device.close();
    });

    auto running = make_running_flag();
    if (audio) {
        auto demuxer = audio_demuxer_start(std::move(conn.library), running);
        if (demuxer) {
            outcome.started = true;
            outcome.packets = drain(*demuxer, drop_after_first, kMaxAudioPayload);
            demuxer->thread.join();
        }
    } else {
        auto dims = make_video_dims();
        auto demuxer = video_demuxer_start(std::move(conn.library), running, dims);
        if (demuxer) {
            outcome.started = true;
            // Held configuration plus one payload.
            outcome.packets = drain(*demuxer, drop_after_first, PacketMerger::kDefaultMaxPending + kMaxVideoPayload);
            demuxer->thread.join();
        }
        // If the demuxer started, its thread has been joined by now, so the value is final.
        // Default dimensions mean none were stored and are accepted.
        const Dimensions seen = *dims->lock();
        if (seen != Dimensions{} && (!dimension_in_range(seen.width) || !dimension_in_range(seen.height))) {
            violated("implausible dimensions stored", seen.width);
        }
    }
    // Reached also when the demuxer did not start; destroying a joinable std::thread would
    // terminate the process.
    device.join();
    return outcome;
}

}  // namespace kest::test

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/thread.h"
#include "platform/socket.h"

// A scriptable stand-in for the device server: listens on a loopback port,
// accepts connections in order and plays one script per connection while it
// records every byte the connection receives.

namespace kest::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Flag bits of the first packet-header field.
inline constexpr std::uint64_t kBit63 = 1ULL << 63;
inline constexpr std::uint64_t kBit62 = 1ULL << 62;
inline constexpr std::uint64_t kBit61 = 1ULL << 61;

// Big-endian encoders, also handy for building expected bytes in tests.
void append_u32(Bytes& out, std::uint32_t value);
void append_u64(Bytes& out, std::uint64_t value);
Bytes packet_header(std::uint64_t first_field, std::uint32_t payload_size);

// What one connection does, step by step. Every builder call appends a step
// and returns the script, so scripts read top to bottom.
class Script {
public:
    struct Step {
        enum class Kind { Write, Pause, WaitReceived, WaitGate, StopReading, Close, Reset };
        Kind kind = Kind::Write;
        Bytes bytes;                            // Write
        std::chrono::milliseconds delay{0};     // Pause
        std::size_t count = 0;                  // WaitReceived: total bytes received so far
        std::shared_ptr<std::atomic<bool>> gate;  // WaitGate
    };

    // Raw bytes in one write.
    Script& bytes(Bytes data);
    Script& u32(std::uint32_t value);
    // The 1-byte handshake the device writes on the first socket of a session.
    Script& handshake(std::uint8_t byte = 0);
    // The 4-byte stream header: a codec id (0 disables, 1 is a device error).
    Script& stream_header(std::uint32_t codec_id);
    // The optional 8-byte size header of the video stream.
    Script& size_header(std::uint32_t width, std::uint32_t height);
    // A 12-byte packet header with the given first field, then the payload.
    Script& packet(std::uint64_t first_field, const Bytes& payload);
    // Header and payload with the flags placed for the classic video layout.
    Script& classic_packet(std::uint64_t pts, bool config, bool key_frame, const Bytes& payload);
    // Header and payload with the flags placed for the session video layout.
    Script& session_layout_packet(std::uint64_t pts, bool config, bool key_frame, const Bytes& payload);
    // A session packet: bit 63, then width and height; no payload.
    Script& session_packet(std::uint32_t width, std::uint32_t height);
    // Audio packet: configuration packets carry bit 63.
    Script& audio_packet(std::uint64_t pts, bool config, const Bytes& payload);
    // Writes `data` in pieces of the given sizes with `delay` between them;
    // what the sizes leave over goes in a last piece.
    Script& pieces(const Bytes& data, std::initializer_list<std::size_t> sizes, std::chrono::milliseconds delay);
    Script& pause(std::chrono::milliseconds delay);
    // Waits until the connection has received `total` bytes in all (for
    // handshakes and control messages); gives up when the server stops.
    Script& wait_received(std::size_t total);
    // Waits until the test opens `gate` (for steps that must follow something
    // the test does, on any connection); gives up when the server stops.
    Script& wait_gate(std::shared_ptr<std::atomic<bool>> gate);
    // From here on the connection reads nothing more, so the peer's writes
    // fill the socket buffers and then block (a device that stops reading).
    Script& stop_reading();
    // Orderly close (the peer reads end of stream; this side keeps recording
    // until the peer closes too) or a reset. Without either, the connection
    // stays open and silent after the last step, still recording, until the
    // peer closes it or the server stops.
    Script& close();
    Script& reset();

    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// What one accepted connection received and how it ended.
class ConnectionRecord {
public:
    Bytes received() const;
    // When each Write step of the script had handed its last byte to the
    // socket, in script order.
    std::vector<std::chrono::steady_clock::time_point> write_times() const;
    bool peer_closed() const;
    bool script_done() const;

    // Each waits at most `timeout`; false when it ran out.
    bool wait_received(std::size_t total, std::chrono::milliseconds timeout = 10s) const;
    bool wait_peer_closed(std::chrono::milliseconds timeout = 10s) const;
    bool wait_script_done(std::chrono::milliseconds timeout = 10s) const;

private:
    friend class FakeDeviceServer;
    friend struct ConnectionRunner;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes received_;
    std::vector<std::chrono::steady_clock::time_point> write_times_;
    bool peer_closed_ = false;
    bool script_done_ = false;
};

class FakeDeviceServer {
public:
    // Binds 127.0.0.1 on a free port and starts accepting. Connection i plays
    // scripts[i]; connections past the last script play `fallback`.
    static std::unique_ptr<FakeDeviceServer> start(std::vector<Script> scripts, Script fallback = {});
    ~FakeDeviceServer();
    FakeDeviceServer(const FakeDeviceServer&) = delete;
    FakeDeviceServer& operator=(const FakeDeviceServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;

    // Connects a client stream to the server (the library's side of a test).
    platform::TcpStream connect() const;

    // The record of the index-th accepted connection; waits for it to be
    // accepted. Null when it did not arrive within the time-out.
    std::shared_ptr<ConnectionRecord> connection(std::size_t index, std::chrono::milliseconds timeout = 10s) const;
    std::size_t connection_count() const;

    // Stops accepting, ends every connection and joins all threads. Idempotent.
    void stop();

private:
    struct Shared;
    FakeDeviceServer() = default;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    NamedThread acceptor_;
};

// A connected pair over loopback: [0] the client, [1] the accepted side.
std::pair<platform::TcpStream, platform::TcpStream> loopback_pair();

}  // namespace kest::test

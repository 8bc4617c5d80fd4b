/*
 * Plays scripted bytes to the code under test over real loopback TCP connections and records what
 * comes back. A test chains Script calls into a list of steps and hands one script per expected
 * connection to the server. An accept thread pairs each new connection with its script and starts
 * two threads for it: the writer works through the steps while the reader appends incoming bytes
 * to a ConnectionRecord, on which the test can wait. One stop flag is shared by all these threads,
 * and stop() joins them before it closes the sockets.
 */
#include "support/fake_device_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kest::test {

using platform::TcpListener;
using platform::TcpStream;

namespace {

// Short enough that a stop is noticed quickly, long enough to stay cheap.
constexpr auto kPoll = 50ms;
// Non-blocking sockets are waited on in steps this short.
constexpr auto kNap = 1ms;

}  // namespace

// Most significant byte first, whatever the host's byte order: 0x01020304 is appended as 01 02 03
// 04.
void append_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Twelve bytes: the 64-bit first field, then the 32-bit payload size.
Bytes packet_header(std::uint64_t first_field, std::uint32_t payload_size) {
    Bytes out;
    append_u64(out, first_field);
    append_u32(out, payload_size);
    return out;
}

// ---- Script ---------------------------------------------------------------

Script& Script::bytes(Bytes data) {
    Step step;
    step.kind = Step::Kind::Write;
    step.bytes = std::move(data);
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::u32(std::uint32_t value) {
    Bytes out;
    append_u32(out, value);
    return bytes(std::move(out));
}

Script& Script::handshake(std::uint8_t byte) { return bytes(Bytes{byte}); }

Script& Script::stream_header(std::uint32_t codec_id) { return u32(codec_id); }

Script& Script::size_header(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    append_u32(out, width);
    append_u32(out, height);
    return bytes(std::move(out));
}

Script& Script::packet(std::uint64_t first_field, const Bytes& payload) {
    Bytes out = packet_header(first_field, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return bytes(std::move(out));
}

// Flags and pts share one 64-bit field by OR, so a pts that reaches the flag bits would be read as
// flags.
Script& Script::classic_packet(std::uint64_t pts, bool config, bool key_frame, const Bytes& payload) {
    return packet(pts | (config ? kBit63 : 0) | (key_frame ? kBit62 : 0), payload);
}

// Both flags sit one constant lower than in classic_packet. kBit62 therefore means config here but
// key frame there, and mixing the two layouts in one stream changes the meaning of a packet.
Script& Script::session_layout_packet(std::uint64_t pts, bool config, bool key_frame, const Bytes& payload) {
    return packet(pts | (config ? kBit62 : 0) | (key_frame ? kBit61 : 0), payload);
}

// As long as a packet header, but without a payload; the set top bit of the first word marks it.
// For 1080 by 2400 the bytes are 80000000 00000438 00000960.
Script& Script::session_packet(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    append_u32(out, 0x80000000U);
    append_u32(out, width);
    append_u32(out, height);
    return bytes(std::move(out));
}

Script& Script::audio_packet(std::uint64_t pts, bool config, const Bytes& payload) {
    return packet(pts | (config ? kBit63 : 0), payload);
}

// Splits data into separate writes with a pause between them, none before the first or after the
// last. Ten bytes with sizes {3, 4} go out as 3, 4 and the remaining 3. Sizes past the end of the
// data are cut or ignored, and empty data adds no step.
Script& Script::pieces(const Bytes& data, std::initializer_list<std::size_t> sizes, std::chrono::milliseconds delay) {
    std::size_t offset = 0;
    bool first = true;
    for (std::size_t size : sizes) {
        if (offset >= data.size()) break;
        if (!first) pause(delay);
        first = false;
        const std::size_t n = std::min(size, data.size() - offset);
        bytes(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + n)));
        offset += n;
    }
    if (offset < data.size()) {
        if (!first) pause(delay);
        bytes(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end()));
    }
    return *this;
}

// The test keeps the other reference to the gate and opens it by storing true; the writer polls
// it, so no notification is needed.
Script& Script::wait_gate(std::shared_ptr<std::atomic<bool>> gate) {
    Step step;
    step.kind = Step::Kind::WaitGate;
    step.gate = std::move(gate);
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::pause(std::chrono::milliseconds delay) {
    Step step;
    step.kind = Step::Kind::Pause;
    step.delay = delay;
    steps_.push_back(std::move(step));
    return *this;
}

// The total counts from the start of the connection, not from the previous step.
Script& Script::wait_received(std::size_t total) {
    Step step;
    step.kind = Step::Kind::WaitReceived;
    step.count = total;
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::stop_reading() {
    Step step;
    step.kind = Step::Kind::StopReading;
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::close() {
    Step step;
    step.kind = Step::Kind::Close;
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::reset() {
    Step step;
    step.kind = Step::Kind::Reset;
    steps_.push_back(std::move(step));
    return *this;
}

// ---- ConnectionRecord -------------------------------------------------------

Bytes ConnectionRecord::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::chrono::steady_clock::time_point> ConnectionRecord::write_times() const {
    std::lock_guard lock(mutex_);
    return write_times_;
}

bool ConnectionRecord::peer_closed() const {
    std::lock_guard lock(mutex_);
    return peer_closed_;
}

bool ConnectionRecord::script_done() const {
    std::lock_guard lock(mutex_);
    return script_done_;
}

// Returns whether the total was reached, so false means the time-out passed first. The reader
// signals after each chunk it appends.
bool ConnectionRecord::wait_received(std::size_t total, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= total; });
}

bool ConnectionRecord::wait_peer_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

bool ConnectionRecord::wait_script_done(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return script_done_; });
}

// ---- the server -------------------------------------------------------------

// One accepted connection: a writer thread plays the script while a reader
// thread records what arrives.
struct ConnectionRunner {
    ConnectionRunner(TcpStream s, Script sc, std::shared_ptr<std::atomic<bool>> stop_flag)
        : stream(std::move(s)), script(std::move(sc)), stopping(std::move(stop_flag)) {}

    TcpStream stream;
    Script script;
    std::shared_ptr<std::atomic<bool>> stopping;
    // Shared with the test, which may go on reading the record after the server has stopped and
    // this runner is gone.
    std::shared_ptr<ConnectionRecord> record = std::make_shared<ConnectionRecord>();
    std::atomic<bool> closing{false};  // our own side is closing: reads end without "peer closed"
    std::atomic<bool> reading_stopped{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::atomic<bool> reader_done{false};
    NamedThread reader;
    NamedThread writer;

    bool stopped() const { return stopping->load(); }

    void read_loop() {
        std::uint8_t buf[4096];
        while (!stopped() && !closing.load()) {
            // Unread bytes pile up in the socket buffers, so the peer's sends eventually stall. A
            // close by the peer also goes unnoticed while reading is stopped.
            if (reading_stopped.load()) {
                std::this_thread::sleep_for(kPoll);
                continue;
            }
            auto got = stream.read(buf);
            if (!got && got.error().is_retryable()) {
                std::this_thread::sleep_for(kNap);
                continue;
            }
            std::lock_guard lock(record->mutex_);
            // Zero bytes mean an orderly end of stream; an error that cannot be retried counts as
            // a close too. An end that this side caused by resetting is left out of the record.
            if (!got || *got == 0) {
                if (!closing.load()) record->peer_closed_ = true;
                record->changed_.notify_all();
                break;
            }
            record->received_.insert(record->received_.end(), buf, buf + *got);
            record->changed_.notify_all();
        }
        {
            // Under the writer's lock: stored between its check and its wait,
            // the wake-up was lost and a reset never happened.
            std::lock_guard lock(wake_mutex);
            reader_done.store(true);
        }
        wake.notify_all();
    }

    // Returns true only once every byte has been handed to the socket. A send may take just part
    // of the data, so the loop goes on with the rest; a would-block result retries the same bytes.
    bool write_fully(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            if (stopped()) return false;
            auto sent = stream.write(data);
            if (!sent) {
                if (sent.error().is_retryable()) {
                    std::this_thread::sleep_for(kNap);
                    continue;
                }
                return false;  // the peer went away; the script ends here
            }
            data = data.subspan(*sent);
        }
        return true;
    }

    // Ends early on a stop. The reader's exit signals the same condition variable, and the
    // predicate keeps that from cutting the pause short.
    void sleep_for(std::chrono::milliseconds delay) {
        std::unique_lock lock(wake_mutex);
        wake.wait_for(lock, delay, [&] { return stopped(); });
    }

    // Orderly close: the peer reads end of stream while this side goes on
    // recording, so it still sees when the peer closes in turn.
    void half_close() { (void)stream.shutdown_write(); }

    void reset_connection() {
        // Set before waiting, since this is what makes the reader leave its loop, and it keeps the
        // reset from being recorded as a close by the peer.
        closing.store(true);
        {
            std::unique_lock lock(wake_mutex);
            // The socket may be closed only after the reader has finished with it. Having no
            // time-out, this wait depends on the reader's calls not blocking, which the
            // non-blocking mode ensures.
            wake.wait(lock, [&] { return reader_done.load(); });
        }
        (void)stream.set_reset_on_close();
        stream.close();
    }

    // Runs the steps in order until one ends the script: Close, Reset, a failed write or a stop.
    // Steps placed after a Close or Reset are not played.
    void write_loop() {
        for (const auto& step : script.steps()) {
            if (stopped()) break;
            using Kind = Script::Step::Kind;
            bool go_on = true;
            switch (step.kind) {
                case Kind::Write:
                    go_on = write_fully(step.bytes);
                    if (go_on) {
                        // The time is taken once the whole step has been handed to the socket,
                        // which says nothing about when the peer reads it. A failed write leaves
                        // no entry.
                        std::lock_guard lock(record->mutex_);
                        record->write_times_.push_back(std::chrono::steady_clock::now());
                    }
                    break;
                case Kind::Pause: sleep_for(step.delay); break;
                case Kind::WaitReceived:
                    // Waits in short slices so that a stop or a peer that has closed is noticed.
                    // In the latter case only this wait is given up, and the script goes on with
                    // its next step.
                    while (!stopped() && !record->wait_received(step.count, kPoll)) {
                        if (record->peer_closed()) break;
                    }
                    break;
                case Kind::WaitGate:
                    while (!stopped() && !step.gate->load()) sleep_for(kNap);
                    break;
                case Kind::StopReading: reading_stopped.store(true); break;
                case Kind::Close:
                    half_close();
                    go_on = false;
                    break;
                case Kind::Reset:
                    reset_connection();
                    go_on = false;
                    break;
            }
            if (!go_on) break;
        }
        // Reached on every way out of the loop, so "done" means that the script has ended, not
        // that all its steps were played.
        std::lock_guard lock(record->mutex_);
        record->script_done_ = true;
        record->changed_.notify_all();
    }

    // The stop flag is set without this mutex. Taking it briefly before the notification means
    // that a sleeper has either seen the flag or is already waiting; otherwise the signal could
    // fall between its check and its wait and be lost.
    void wake_all() {
        { std::lock_guard lock(wake_mutex); }
        wake.notify_all();
    }
};

// State used by both the server object and its accept thread. The mutex guards the list of
// connections; the listener and scripts are filled in before the thread starts and need no lock
// while it runs.
struct FakeDeviceServer::Shared {
    TcpListener listener;
    std::vector<Script> scripts;
    Script fallback;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex;
    mutable std::condition_variable accepted;
    std::vector<std::unique_ptr<ConnectionRunner>> connections;

    void accept_loop() {
        while (!stopping->load()) {
            // Bounded, so the loop gets back to the stop flag even when nobody connects.
            auto stream = listener.accept(kPoll);
            if (!stream) {
                if (stream.error().is_retryable()) continue;
                std::this_thread::sleep_for(kPoll);
                continue;
            }
            (void)stream->set_nodelay(true);
            // Non-blocking rather than with time-outs: after a send time-out
            // Winsock leaves it open how much was sent, and a retry could send
            // bytes twice. A would-block send has sent nothing.
            (void)stream->set_nonblocking(true);
            // Held from reading the index until the runner is in the list, so a script's index
            // matches the position that connection() looks up.
            std::unique_lock lock(mutex);
            const std::size_t index = connections.size();
            // Scripts are handed out in order of acceptance: with two scripts, the third
            // connection and later ones play the fallback.
            Script script = index < scripts.size() ? scripts[index] : fallback;
            auto runner = std::make_unique<ConnectionRunner>(std::move(*stream), std::move(script), stopping);
            // The threads keep this raw pointer. It stays valid when the unique_ptr moves into the
            // list, because the runner itself does not move.
            auto* raw = runner.get();
            auto reader = NamedThread::spawn("fake-dev-read", [raw] { raw->read_loop(); });
            auto writer = NamedThread::spawn("fake-dev-write", [raw] { raw->write_loop(); });
            if (!reader || !writer) {
                ADD_FAILURE() << "fake device server: cannot start connection threads";
                raw->stopping->store(true);
                return;
            }
            raw->reader = std::move(*reader);
            raw->writer = std::move(*writer);
            connections.push_back(std::move(runner));
            accepted.notify_all();
        }
    }
};

// Failures are reported to the running test and give null, so callers must check the result before
// using it.
std::unique_ptr<FakeDeviceServer> FakeDeviceServer::start(std::vector<Script> scripts, Script fallback) {
    auto listener = TcpListener::bind_loopback();
    if (!listener) {
        ADD_FAILURE() << "fake device server: cannot listen: " << listener.error().message;
        return nullptr;
    }
    std::unique_ptr<FakeDeviceServer> server(new FakeDeviceServer());
    server->shared_ = std::make_shared<Shared>();
    server->port_ = listener->port();
    server->shared_->listener = std::move(*listener);
    server->shared_->scripts = std::move(scripts);
    server->shared_->fallback = std::move(fallback);
    // The thread holds its own reference, so this state lives at least as long as its loop.
    auto shared = server->shared_;
    auto acceptor = NamedThread::spawn("fake-dev-accept", [shared] { shared->accept_loop(); });
    if (!acceptor) {
        ADD_FAILURE() << "fake device server: cannot start: " << acceptor.error().message();
        return nullptr;
    }
    server->acceptor_ = std::move(*acceptor);
    return server;
}

FakeDeviceServer::~FakeDeviceServer() { stop(); }

std::string FakeDeviceServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

// On failure the test is marked as failed but continues with an empty stream.
TcpStream FakeDeviceServer::connect() const {
    auto stream = TcpStream::connect(address());
    if (!stream) {
        ADD_FAILURE() << "cannot connect to the fake device server: " << stream.error().message;
        return {};
    }
    return std::move(*stream);
}

// Index counts from zero in order of acceptance. Waits for that connection to arrive and gives
// null on a time-out or once the server has been stopped.
std::shared_ptr<ConnectionRecord> FakeDeviceServer::connection(std::size_t index,
                                                               std::chrono::milliseconds timeout) const {
    if (!shared_) return nullptr;
    std::unique_lock lock(shared_->mutex);
    if (!shared_->accepted.wait_for(lock, timeout, [&] { return shared_->connections.size() > index; })) {
        return nullptr;
    }
    return shared_->connections[index]->record;
}

std::size_t FakeDeviceServer::connection_count() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.size();
}

// Can be called again, as the destructor does: the first call drops the shared state and later
// ones return at once. Records already handed out stay readable.
void FakeDeviceServer::stop() {
    if (!shared_) return;
    shared_->stopping->store(true);
    // The accept thread goes first, so no connection can be added after the list is taken below.
    acceptor_.join();
    std::vector<std::unique_ptr<ConnectionRunner>> connections;
    {
        std::lock_guard lock(shared_->mutex);
        connections.swap(shared_->connections);
    }
    for (auto& c : connections) c->wake_all();
    // Both threads use the stream, so it is closed only after they have been joined.
    for (auto& c : connections) {
        c->writer.join();
        c->reader.join();
        c->stream.close();
    }
    shared_->listener.close();
    shared_.reset();
}

// Returns the connecting end first and the accepted end second, or two empty streams after a
// reported failure. Connecting before accepting works on one thread because the system completes
// the connection in the listener's queue.
std::pair<TcpStream, TcpStream> loopback_pair() {
    auto listener = TcpListener::bind_loopback();
    if (!listener) {
        ADD_FAILURE() << "loopback pair: " << listener.error().message;
        return {};
    }
    auto client = TcpStream::connect(fmt::format("127.0.0.1:{}", listener->port()));
    if (!client) {
        ADD_FAILURE() << "loopback pair: " << client.error().message;
        return {};
    }
    auto server = listener->accept(10s);
    if (!server) {
        ADD_FAILURE() << "loopback pair: " << server.error().message;
        return {};
    }
    return {std::move(*client), std::move(*server)};
}

}  // namespace kest::test

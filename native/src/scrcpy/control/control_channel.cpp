#include "scrcpy/control/control_channel.h"

#include <utility>
#include <variant>

#include "logging/log.h"

namespace kest::control {

namespace {

constexpr std::string_view kWorkerThreadPrefix = "scrcpy-ctrl-";

// Everything the worker takes over. A std::function must be copyable, so the
// move-only parts travel behind a shared pointer; if the thread never starts,
// dropping the function releases them and closes the socket.
struct WorkerParts {
    ControlReceiver receiver;
    std::string session_id;
    RunningFlag running;
    platform::TcpStream socket;
};

enum class MessageWrite { Whole, GivenUpAtStop };

// One message, one complete write: partial and interrupted sends go on while
// the session runs; a send that writes nothing or times out fails. Once the
// session has stopped, a message that a send left unfinished is given up, so
// a device that takes a byte now and then cannot keep the worker for ever.
platform::IoResult<MessageWrite> write_message(platform::TcpStream& socket, std::span<const std::uint8_t> message,
                                               const RunningFlag& running) {
    while (!message.empty()) {
        auto sent = socket.write(message);
        if (!sent) return std::unexpected(std::move(sent.error()));
        if (*sent == 0) {
            return std::unexpected(
                platform::IoError{platform::IoErrorKind::Other, 0, std::string(platform::kWriteZeroText)});
        }
        message = message.subspan(*sent);
        if (!message.empty() && !running->load()) return MessageWrite::GivenUpAtStop;
    }
    return MessageWrite::Whole;
}

}  // namespace

void control_worker_main(ControlReceiver receiver, std::string session_id, RunningFlag running,
                         platform::TcpStream socket) {
    while (running->load()) {
        auto next = receiver.recv_timeout(kControlPollInterval);
        if (auto* error = std::get_if<RecvError>(&next)) {
            if (*error == RecvError::Timeout) continue;
            break;  // disconnected and drained
        }
        const ControlMessage message = std::move(std::get<ControlMessage>(next));
        auto written = write_message(socket, message, running);
        if (!written) {
            log_warn(log_target::kSession, "[{}] Control socket write failed ({}); closing control worker",
                     session_id, written.error().message);
            (void)socket.shutdown();
            running->store(false);
            break;
        }
        if (*written == MessageWrite::GivenUpAtStop) break;
    }
    (void)socket.shutdown();
    running.reset();
    { ControlReceiver released = std::move(receiver); }
    socket.close();
}

ControlChannel::ControlChannel(std::string session_id, RunningFlag running)
    : session_id_(std::move(session_id)), running_(std::move(running)) {}

ControlChannel::ControlChannel(std::string session_id, RunningFlag running, ControlSender sender,
                               NamedThread worker)
    : session_id_(std::move(session_id)),
      running_(std::move(running)),
      sender_(std::move(sender)),
      worker_(std::move(worker)) {}

ControlChannel ControlChannel::open(std::string session_id, RunningFlag running, platform::TcpStream socket,
                                    std::chrono::milliseconds write_timeout) {
    (void)socket.set_write_timeout(write_timeout);  // best effort, as for every socket option
    auto [sender, receiver] = bounded<ControlMessage>(kControlQueueCapacity);
    auto parts = std::make_shared<WorkerParts>(
        WorkerParts{std::move(receiver), session_id, running, std::move(socket)});

    auto worker = NamedThread::spawn(std::string(kWorkerThreadPrefix) + session_id, [parts] {
        control_worker_main(std::move(parts->receiver), std::move(parts->session_id), std::move(parts->running),
                            std::move(parts->socket));
    });
    if (!worker) {
        log_error(log_target::kSession, "[{}] Failed spawning control worker thread: {}", session_id,
                  worker.error().message());
        return ControlChannel(std::move(session_id), std::move(running));
    }
    return ControlChannel(std::move(session_id), std::move(running), std::move(sender), std::move(*worker));
}

ControlChannel::ControlChannel(ControlChannel&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      running_(std::move(other.running_)),
      sender_(std::exchange(other.sender_, std::nullopt)),
      worker_(std::move(other.worker_)) {}

ControlChannel& ControlChannel::operator=(ControlChannel&& other) noexcept {
    if (this != &other) {
        stop();
        session_id_ = std::move(other.session_id_);
        running_ = std::move(other.running_);
        sender_ = std::exchange(other.sender_, std::nullopt);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

Result<bool> ControlChannel::send_control(std::span<const std::uint8_t> bytes) {
    if (!running_ || !running_->load()) return false;
    if (!sender_) return false;
    auto rejected = sender_->try_send(ControlMessage(bytes.begin(), bytes.end()));
    if (!rejected) return true;
    if (rejected->first == SendError::Full) {
        log_warn(log_target::kSession, "[{}] Control queue full (512 msgs buffered), dropping packet", session_id_);
        return false;
    }
    running_->store(false);
    return fail("Control worker disconnected");
}

void ControlChannel::join_worker(StopDeadline deadline) { join_or_detach(worker_, deadline, log_target::kSession); }

void ControlChannel::stop() {
    close_queue();
    join_worker();
}

}  // namespace kest::control

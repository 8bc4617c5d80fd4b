#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "core/thread.h"
#include "platform/socket.h"
#include "scrcpy/control/control_message.h"
#include "scrcpy/media_types.h"
#include "scrcpy/thread_stop.h"

// The session's control channel: one bounded queue and one worker thread that
// writes each queued message whole to the control socket, in order. Senders
// never block: a stalled device costs dropped messages, never a host thread.

namespace kest::control {

inline constexpr std::size_t kControlQueueCapacity = 512;
inline constexpr std::chrono::milliseconds kControlWriteTimeout{500};
// How often a waiting worker looks at the running flag.
inline constexpr std::chrono::milliseconds kControlPollInterval{200};

using ControlSender = Sender<ControlMessage>;
using ControlReceiver = Receiver<ControlMessage>;

// Body of the thread "scrcpy-ctrl-<session id>". Owns its four parts: writes
// messages while `running` holds, ends when the queue is disconnected and
// empty, and on a failed write logs one warning, clears `running` and ends.
// Messages still queued when it ends are dropped unsent.
void control_worker_main(ControlReceiver receiver, std::string session_id, RunningFlag running,
                         platform::TcpStream socket);

class ControlChannel {
public:
    // A session without a control channel: every send answers false.
    ControlChannel(std::string session_id, RunningFlag running);
    // Assembled from parts, for callers that start the worker themselves.
    ControlChannel(std::string session_id, RunningFlag running, ControlSender sender, NamedThread worker);

    // Gives the socket its write time-out, creates the queue and starts the
    // worker. When the thread cannot be started the failure is logged, the
    // socket is closed and the channel has no queue.
    static ControlChannel open(std::string session_id, RunningFlag running, platform::TcpStream socket,
                               std::chrono::milliseconds write_timeout = kControlWriteTimeout);

    ControlChannel(ControlChannel&& other) noexcept;
    ControlChannel& operator=(ControlChannel&& other) noexcept;
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;
    ~ControlChannel() { stop(); }

    // Copies `bytes` into a message and offers it without waiting. True when
    // queued; false when the session no longer runs, has no queue or the
    // queue is full (logged); the error "Control worker disconnected" when the
    // worker has gone while the session still ran, which clears `running`.
    Result<bool> send_control(std::span<const std::uint8_t> bytes);

    bool has_queue() const { return sender_.has_value(); }

    // Drops the sending end: a waiting worker learns at once that no more
    // messages will come.
    void close_queue() { sender_.reset(); }
    // Waits for the worker to end until `deadline`; a worker still writing
    // to a stalled device then is detached. The caller clears `running` first.
    void join_worker(StopDeadline deadline = stop_deadline_from_now());
    // close_queue, then join_worker. Idempotent.
    void stop();

private:
    std::string session_id_;
    RunningFlag running_;
    std::optional<ControlSender> sender_;
    NamedThread worker_;
};

}  // namespace kest::control

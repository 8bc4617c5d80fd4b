#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kest::platform {

void set_current_thread_name(const std::string& name) {
    // Linux limits names to 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void raise_current_thread_priority() {
    // Lowering the nice value needs privileges that an ordinary user lacks;
    // a refusal leaves the thread as it was.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), -5);
}

void set_current_thread_time_critical() {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), -15);
}

bool join_pro_audio_task() { return false; }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

}  // namespace kest::platform

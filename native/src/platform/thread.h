#pragma once

#include <cstdint>
#include <string>

namespace kest::platform {

// Names the calling thread for debuggers and profilers. Best effort.
void set_current_thread_name(const std::string& name);

// Raises the calling thread to above-normal priority. Best effort: where the
// system refuses, the thread keeps its priority and the caller goes on.
void raise_current_thread_priority();

// Raises the calling thread to time-critical priority. Best effort.
void set_current_thread_time_critical();

// Joins the calling thread to the multimedia scheduler's "Pro Audio" task.
// False where the system has no such scheduler or refuses; the caller then
// falls back to above-normal priority. A joined thread stays in the task
// until it ends. The scheduler's entry point is looked up once per process.
bool join_pro_audio_task();

// The operating system's id of the calling thread.
std::uint64_t current_thread_id();

}  // namespace kest::platform

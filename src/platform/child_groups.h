#pragma once
// The one registry of what the core has running: the process group of every child it started
// (and, for a terminal, the whole session of its shell). Each owner adds its child once it runs
// and removes it once nothing of it is left; the exit path ends whatever is still listed, so no
// child outlives the application that started it.
//
// Children are also started on one thread of their own that lives as long as the process
// (`on_spawn_thread`): the parent-death signal a child asks for fires when the thread that started
// it ends, so a child started on a pool thread that later retires would be killed with that
// thread instead of with the process.
#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace platform::children {

enum class Scope {
    group,   // the process group `id` (the child's own pid)
    session, // every process of the session `id` (a terminal's shell)
};

// Lists the group or session led by `id`. The owner keeps the leader unreaped until it removes
// it again, so the number cannot pass to an unrelated process meanwhile.
void add(pid_t id, Scope scope);
void remove(pid_t id);
// How many groups and sessions are listed.
std::size_t count();

// SIGKILL to every process of every listed group and session; the list is emptied (their owners
// still reap their leaders). Called by the exit path.
void end_all();

// Sends `signal` to every process of session `session` (found by reading /proc), the leader
// included while it lives.
void signal_session(pid_t session, int signal);

// Runs `work` on the spawning thread and waits for it. Every child is forked there.
void on_spawn_thread(const std::function<void()> &work);

} // namespace platform::children

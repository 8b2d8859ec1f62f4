#pragma once

#include <sys/types.h>

// What /proc says about the threads of this process: for a waiter that must
// tell a thread waiting for a core from one stuck in the file system, and a
// thread that must not keep its process alive.
namespace oxlet::posix {

// The thread id of the calling thread (gettid).
pid_t this_thread_id();

// The scheduling state of thread `thread` of this process, as /proc shows
// it: 'R' running or waiting for a core, 'S' or 'D' waiting for something
// else, 'Z' or 'X' ended; 0 when it cannot be read. Never throws.
char thread_state(pid_t thread);

// Whether every other thread of this process but `helper` (a thread the
// caller itself ends; 0: none) has ended (an ended main thread stays listed
// until the process ends). False when /proc cannot be read. Never throws.
bool alone_in_process(pid_t helper = 0);

}  // namespace oxlet::posix

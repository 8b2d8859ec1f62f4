#pragma once

#include <sys/types.h>

#include <optional>

// Who holds a flock, and whether it is running: for a waiter that must tell
// a busy holder from a stopped or stuck one.
namespace oxlet::posix {

struct HolderTime {
    pid_t pid = 0;                     // as this process's PID namespace sees it
    unsigned long long cpu_ticks = 0;  // user + system time of the whole process, in clock ticks
    char state = 0;  // of its main thread: 'R' running or waiting for a core, 'S', 'D', 'T' ...
};

// The process holding an exclusive flock on the file open on `fd`, and the
// CPU time it has used so far, from /proc/locks and /proc/<pid>/stat.
// Nothing when the file is not locked, the holder cannot be seen (another
// PID namespace, no /proc) or it is a zombie. Never throws.
std::optional<HolderTime> lock_holder_time(int fd);

}  // namespace oxlet::posix

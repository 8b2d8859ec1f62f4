/*
 * Reads thread states from the stat files under /proc/self/task. The check for being alone walks
 * that directory, skips the caller and the helper, and stops at the first other thread not seen as
 * ended.
 */
#include "posix/Threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace oxlet::posix {

namespace {

char state_at(const char* stat_path) {
    const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    // The command name, in parentheses, may hold anything: the state follows its end.
    const std::string_view stat(text, static_cast<std::size_t>(got));
    const std::size_t name_end = stat.rfind(')');
    // For "7 (a) b) S 1" the last ')' is at index 7, so the state is at 9, past one space; text
    // that ends before it gives 0.
    return name_end == std::string_view::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

}  // namespace

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

char thread_state(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    return state_at(path);
}

bool alone_in_process(pid_t helper) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    const pid_t self = this_thread_id();
    bool alone = true;
    while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long thread = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers.
        if (end == entry->d_name || *end != '\0' || thread == self || (helper != 0 && thread == helper))
            continue;
        const char state = thread_state(static_cast<pid_t>(thread));
        // A state of 0 (unreadable, as when the thread has just gone) counts as still running, so
        // doubt gives false.
        if (state != 'Z' && state != 'X') {
            alone = false;
            break;
        }
    }
    ::closedir(tasks);
    return alone;
}

}  // namespace oxlet::posix

#include "posix/LockHolder.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace oxlet::posix {

namespace {

// The pid of the FLOCK holder of (device, inode) in /proc/locks. Lines of
// waiters ("->") are skipped; the device is written "major:minor" in hex.
std::optional<pid_t> flock_holder(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        char kind[16] = {};
        long pid = 0;
        unsigned int major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_number,
                        &minor_number, &inode) != 5) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") != 0 || pid <= 0) continue;
        if (major_number == major(file.st_dev) && minor_number == minor(file.st_dev) &&
            inode == static_cast<unsigned long long>(file.st_ino)) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<HolderTime> lock_holder_time(int fd) {
    struct stat file {};
    if (fd < 0 || ::fstat(fd, &file) != 0) return std::nullopt;
    const std::optional<pid_t> pid = flock_holder(file);
    if (!pid) return std::nullopt;
    std::ifstream stat_file("/proc/" + std::to_string(*pid) + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return std::nullopt;
    // The command name, in parentheses, may hold spaces: fields count from its end.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state, skip;
    unsigned long long user = 0, system = 0;
    fields >> state;
    for (int field = 4; field <= 13; ++field) fields >> skip;
    fields >> user >> system;
    if (!fields || state == "Z") return std::nullopt;
    return HolderTime{*pid, user + system, state.empty() ? '\0' : state[0]};
}

}  // namespace oxlet::posix

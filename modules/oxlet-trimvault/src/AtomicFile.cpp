#include "AtomicFile.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/Files.hpp"
#include "posix/LockHolder.hpp"

// renameat2 has no glibc wrapper before 2.28, and the wheels load on glibc
// 2.17: the system call itself, with the kernel's numbers and flags.
#ifndef SYS_renameat2
#if defined(__x86_64__)
#define SYS_renameat2 316
#elif defined(__aarch64__)
#define SYS_renameat2 276
#elif defined(__arm__)
#define SYS_renameat2 382
#elif defined(__i386__)
#define SYS_renameat2 353
#endif
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace oxlet::trimvault {
namespace {

namespace fs = std::filesystem;

int rename_with(const fs::path& from, const fs::path& to, unsigned int flags) {
#ifdef SYS_renameat2
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Where the file system (vfat before Linux 6.0, exFAT, NFS, some FUSE and
// overlay ones: EINVAL) or the kernel (ENOSYS; a seccomp filter: EPERM) has
// no atomic exchange, the store falls back to checking the file's stamp
// right before a plain rename. A rename that EPERM really forbids fails the
// same way there.
bool exchange_refused(int error) { return error == EINVAL || error == ENOSYS || error == EPERM; }

[[noreturn]] void fail(const fs::path& path, const std::string& what, int error) {
    throw std::runtime_error("cannot write calibration file '" + path.string() + "': " + what + ": " +
                             std::strerror(error));
}

// Follows a chain of symbolic links to the path that is really written.
fs::path final_target(const fs::path& path) {
    fs::path target = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
        const fs::path link = fs::read_symlink(target, ec);
        if (ec) return target;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return target;
}

fs::path directory_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// A hidden name beside `target`: ".<name><suffix>".
fs::path beside(const fs::path& target, const std::string& suffix) {
    std::string name = ".";
    name += target.filename().string();
    name += suffix;
    return directory_of(target) / name;
}

// The process's umask, read without changing it (umask() can only be read by
// setting it, which races with files other threads create meanwhile).
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6 && mask <= 0777) return static_cast<mode_t>(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The file's owner where we may set it (as root); otherwise the file stays
// ours, in its group where we belong to it.
void give_owner(int fd, const struct stat& like) {
    if (::fchown(fd, like.st_uid, like.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0) {
        // Not permitted: ours, with the mode given next.
    }
}

// Opens (creating if needed) the lock file; a new one gets the mode and owner
// of `existing`, or the mode of a newly created file when there is none.
int open_lock_file(const fs::path& path, const fs::path& lock_path, const struct stat* existing) {
    // O_NONBLOCK: a FIFO planted at the name must not block the open.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(lock_path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // With the file's bits from the start (the umask may still take
            // some away until the chmod below): other users open it meanwhile.
            fd = ::open(lock_path.c_str(), flags | O_CREAT | O_EXCL,
                        existing ? existing->st_mode & 07777 : 0666);
            if (fd < 0 && errno == EEXIST) continue;  // created by another process meanwhile
            if (fd >= 0 && existing) {
                give_owner(fd, *existing);
                if (::fchmod(fd, existing->st_mode & 07777) != 0) {
                    const int error = errno;
                    ::close(fd);
                    fail(path, "set mode of lock file '" + lock_path.string() + "'", error);
                }
            }
        }
        if (fd < 0) fail(path, "open lock file '" + lock_path.string() + "'", errno);
        struct stat status {};
        const int error = ::fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
        if (error != 0) {
            ::close(fd);
            fail(path, "lock file '" + lock_path.string() + "' is not a regular file", error);
        }
        return fd;
    }
    fail(path, "open lock file '" + lock_path.string() + "'", EEXIST);
}

// Removes the temporary file unless the rename has taken it over.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    bool renamed = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !path.empty()) ::unlink(path.c_str());
    }
};

constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary file, mode 0600. Called under the lock, so a file at
// the usual name is what a killed update left and is removed first; only a
// name that cannot be removed (another user's file in a sticky directory)
// makes us fall back to random names, which nobody can plant in advance.
void create_temporary(TemporaryFile& temporary, const fs::path& path, const fs::path& target) {
    const fs::path usual = beside(target, ".tmp");
    ::unlink(usual.c_str());
    temporary.fd = ::open(usual.c_str(), kTemporaryFlags, 0600);
    for (int attempt = 0; temporary.fd < 0 && errno == EEXIST && attempt < 100; ++attempt) {
        unsigned long long random = 0;
        // The system call itself, not glibc's getrandom(): that wrapper needs
        // glibc 2.25, and the wheels load on glibc 2.17.
        if (::syscall(SYS_getrandom, &random, sizeof random, 0) != static_cast<long>(sizeof random))
            break;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", random);
        temporary.path = beside(target, suffix).string();
        temporary.fd = ::open(temporary.path.c_str(), kTemporaryFlags, 0600);
    }
    if (temporary.fd < 0) {
        const int error = errno;
        temporary.path.clear();
        fail(path, "create temporary file in '" + directory_of(target).string() + "'", error);
    }
    if (temporary.path.empty()) temporary.path = usual.string();
}

// The file now at `path` (a link itself, not followed), held open so that no
// other file can take its inode number while it is compared.
struct Pinned {
    posix::Descriptor fd;
    struct stat status {};
    bool same_file(const struct stat& other) const {
        return fd.get() >= 0 && status.st_dev == other.st_dev && status.st_ino == other.st_ino;
    }
};

Pinned pin(const fs::path& path) {
    Pinned pinned;
    posix::Descriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && ::fstat(fd.get(), &pinned.status) == 0) pinned.fd = std::move(fd);
    return pinned;
}

// What the exchange found at the target.
enum class Exchanged {
    replaced,  // the version read: the new file is in place, the old one at the temporary name
    another,   // another program's file (or none) in place; the new file is at the temporary name
    refused,   // no exchange here; nothing moved
};

// Exchanges the new file (at `temporary`, open as `written`) with whatever
// the target holds. When that is not the version `read`, exchanges back, and
// again while each exchange brings back a file that another program renamed
// over the target meanwhile (newer than the one just put back), so that the
// target ends up holding the other program's latest file.
Exchanged exchange_in(TemporaryFile& new_file, const fs::path& target, const struct stat& written,
                      const FileStamp& read, const fs::path& path) {
    const fs::path temporary = new_file.path;
    if (rename_with(temporary, target, RENAME_EXCHANGE) != 0) {
        if (exchange_refused(errno)) return Exchanged::refused;
        if (errno == ENOENT) return Exchanged::another;  // removed since the comparison
        fail(path, "rename", errno);
    }
    // Not the ctime: the exchange itself sets it. The version read is held
    // open by the caller, so its inode number is its own.
    struct stat came_out {};
    if (::lstat(temporary.c_str(), &came_out) == 0 && FileStamp::of(came_out) == read) {
        return Exchanged::replaced;
    }
    Pinned out = pin(temporary);
    // What the last exchange put at the target, held open as `out` is.
    Pinned placed;
    placed.status = written;
    for (int round = 0; round < 100; ++round) {
        if (rename_with(temporary, target, RENAME_EXCHANGE) != 0) {
            new_file.renamed = true;  // it holds the other program's file
            throw std::runtime_error("cannot write calibration file '" + path.string() +
                                     "': another program replaced it while it was being stored, and "
                                     "putting that program's file back failed (" +
                                     std::strerror(errno) + "): it is kept as '" + temporary.string() +
                                     "'");
        }
        Pinned back = pin(temporary);
        if (back.same_file(placed.status)) return Exchanged::another;
        placed = std::move(out);
        out = std::move(back);
    }
    new_file.renamed = true;
    throw std::runtime_error(
        "cannot write calibration file '" + path.string() +
        "': another program keeps replacing it; its last file but one is kept as '" +
        temporary.string() + "'");
}

void sync_directory(const fs::path& directory, const fs::path& path) {
    const posix::DirectorySynced synced = posix::sync_directory(directory.c_str());
    if (!synced.opened) fail(path, "replaced, but open directory for flushing", synced.error);
    // Some file systems cannot sync a directory; the rename is still done.
    if (synced.error != 0 && synced.error != EINVAL)
        fail(path, "replaced, but flush directory", synced.error);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& status) {
    return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool FileStamp::operator==(const FileStamp& other) const {
    if (exists != other.exists) return false;
    return !exists ||
           (device == other.device && inode == other.inode && size == other.size &&
            modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec);
}

AtomicFile::AtomicFile(const fs::path& path, ReplaceOptions options)
    : path_(path), target_(final_target(path)), options_(options) {
    const fs::path lock_path = beside(target_, ".lock");
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    // The holders are getting on while a store completes (it puts a new file
    // at the target) or the lock's holder runs (its CPU time grows, as it
    // does through the parse of a large file): then the wait goes on. A
    // stopped holder, or one blocked on a stalled disk, does neither.
    struct stat last = existing;
    std::optional<posix::HolderTime> last_holder;
    int fd = -1;
    const auto progressed = [&] {
        const std::optional<posix::HolderTime> holder = posix::lock_holder_time(fd);
        const bool ran = holder && last_holder && holder->pid == last_holder->pid &&
                         holder->cpu_ticks != last_holder->cpu_ticks;
        last_holder = holder;
        struct stat now {};
        if (::stat(target_.c_str(), &now) != 0) return ran;
        const bool replaced = now.st_ino != last.st_ino || now.st_dev != last.st_dev;
        last = now;
        return replaced || ran;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = open_lock_file(path_, lock_path, exists ? &existing : nullptr);
        last_holder.reset();
        const posix::LockOutcome lock = posix::lock_queued(fd, lock_wait, progressed);
        if (lock.result != posix::LockResult::locked) {
            ::close(fd);
            if (lock.result == posix::LockResult::timed_out) {
                throw std::runtime_error("cannot write calibration file '" + path_.string() +
                                         "': another process is storing (it has held '" +
                                         lock_path.string() + "' for over " +
                                         std::to_string(lock_wait.count()) + " ms)");
            }
            fail(path_, "lock '" + lock_path.string() + "'", lock.error);
        }
        // A lock on a file that was removed or replaced meanwhile excludes nobody.
        if (posix::names_open_file(fd, lock_path.c_str(), false)) {
            lock_fd_ = fd;
            return;
        }
        ::close(fd);
    }
    fail(path_, "lock '" + lock_path.string() + "': replaced while locking", EAGAIN);
}

AtomicFile::~AtomicFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool AtomicFile::replace(std::string_view text, const FileStamp& read) {
    const fs::path directory = directory_of(target_);
    struct stat old_status {};
    const bool replacing = ::stat(target_.c_str(), &old_status) == 0;
    if (!replacing && errno != ENOENT) fail(path_, "stat", errno);
    // The rename would succeed in a writable directory, but a read-only file
    // says its content must not change. Root passes every access() test, so
    // a file without any write bit is refused by its mode.
    if (replacing && (old_status.st_mode & 0222) == 0) fail(path_, "access", EACCES);
    if (replacing && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail(path_, "access", errno);
    }

    TemporaryFile temporary;
    create_temporary(temporary, path_, target_);
    // Created 0600 so that nobody reads or opens it meanwhile; the final mode
    // (and owner, where permitted) only now. Owner first: chown may clear mode bits.
    mode_t mode = 0;
    if (replacing) {
        give_owner(temporary.fd, old_status);
        mode = old_status.st_mode & 07777;
    } else {
        mode = 0666 & ~process_umask();  // as a newly created file would get
    }
    if (::fchmod(temporary.fd, mode) != 0) fail(path_, "chmod", errno);

    if (const auto written = posix::write_all(temporary.fd, text.data(), text.size()); written.error) {
        fail(path_, "write", written.error);
    }
    if (options_.flush_to_disk && ::fsync(temporary.fd) != 0) fail(path_, "fsync", errno);
    // Kept open until the end: it holds the new file's inode number while
    // the exchanges compare it.
    struct stat written {};
    if (::fstat(temporary.fd, &written) != 0) fail(path_, "stat", errno);

    // Compared before the exchange too: a file exchanged in and straight back
    // out is seen meanwhile by whoever reads the path.
    struct stat now {};
    FileStamp current;
    if (::stat(target_.c_str(), &now) == 0) {
        current = FileStamp::of(now);
    } else if (errno != ENOENT) {
        fail(path_, "stat", errno);
    }
    if (!(current == read)) return false;
    if (options_.before_rename) options_.before_rename();
    if (options_.exchange && read.exists) {
        switch (exchange_in(temporary, target_, written, read, path_)) {
            case Exchanged::replaced:
                // The old file, now at the temporary name, goes with the temporary.
                if (::unlink(temporary.path.c_str()) != 0)
                    fail(path_, "replaced, but remove the old file", errno);
                temporary.renamed = true;
                if (options_.flush_to_disk) sync_directory(directory, path_);
                return true;
            case Exchanged::another:
                return false;
            case Exchanged::refused:
                break;
        }
    } else if (options_.exchange) {
        // No file was read: one that another program creates meanwhile stays.
        if (rename_with(temporary.path, target_, RENAME_NOREPLACE) == 0) {
            temporary.renamed = true;
            if (options_.flush_to_disk) sync_directory(directory, path_);
            return true;
        }
        if (errno == EEXIST) return false;
        if (!exchange_refused(errno)) fail(path_, "rename", errno);
    }

    // No exchange: only the comparison above, which another program's rename
    // can still slip in behind.
    if (::rename(temporary.path.c_str(), target_.c_str()) != 0) fail(path_, "rename", errno);
    temporary.renamed = true;
    if (options_.flush_to_disk) sync_directory(directory, path_);
    return true;
}

}  // namespace oxlet::trimvault

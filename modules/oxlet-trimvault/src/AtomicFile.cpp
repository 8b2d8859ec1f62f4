#include "AtomicFile.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/Files.hpp"

namespace oxlet::trimvault {
namespace {

namespace fs = std::filesystem;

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

// The file's owner where we may set it (as root); otherwise the file stays ours.
void give_owner(int fd, const struct stat& like) {
    if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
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

void sync_directory(const fs::path& directory, const fs::path& path) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(path, "replaced, but open directory for flushing", errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; the rename is still done.
    if (result != 0 && error != EINVAL) fail(path, "replaced, but flush directory", error);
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
    // Each store that completes renames a new file over the target: while
    // that happens the holders are getting on, and the wait goes on.
    struct stat last = existing;
    const auto another_store_completed = [&] {
        struct stat now {};
        if (::stat(target_.c_str(), &now) != 0) return false;
        const bool replaced = now.st_ino != last.st_ino || now.st_dev != last.st_dev;
        last = now;
        return replaced;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open_lock_file(path_, lock_path, exists ? &existing : nullptr);
        const posix::LockOutcome lock = posix::lock_queued(fd, lock_wait, another_store_completed);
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
    const int fd = temporary.fd;
    temporary.fd = -1;
    if (::close(fd) != 0) fail(path_, "close", errno);

    if (options_.before_rename) options_.before_rename();
    struct stat now {};
    FileStamp current;
    if (::stat(target_.c_str(), &now) == 0) {
        current = FileStamp::of(now);
    } else if (errno != ENOENT) {
        fail(path_, "stat", errno);
    }
    if (!(current == read)) return false;
    if (::rename(temporary.path.c_str(), target_.c_str()) != 0) fail(path_, "rename", errno);
    temporary.renamed = true;
    if (options_.flush_to_disk) sync_directory(directory, path_);
    return true;
}

}  // namespace oxlet::trimvault

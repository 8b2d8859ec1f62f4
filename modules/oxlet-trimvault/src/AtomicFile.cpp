#include "AtomicFile.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxlet::trimvault {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, const std::string& what, int error) {
    throw std::runtime_error("cannot write calibration file '" + path.string() + "': " + what +
                             ": " + std::strerror(error));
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

// Removes the temporary file unless the rename has taken it over.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    int lock_fd = -1;  // holds the lock until the temporary is renamed or removed
    bool renamed = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !path.empty()) ::unlink(path.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

std::string temporary_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

// A store killed between creating its temporary file and the rename leaves
// that file behind; without this, every crash during a store would add one
// more. A writer holds an exclusive lock on its temporary file from creation
// until after the rename, so a temporary whose lock is free and whose
// process (the pid in its name) is gone is stale. Best effort: any error
// leaves the file where it is.
void remove_stale_temporaries(const fs::path& directory, const fs::path& target) {
    const std::string prefix = temporary_prefix(target);
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size()) continue;
        pid_t owner = 0;
        bool numeric = true;
        for (std::size_t i = prefix.size(); i < dash; ++i) {
            if (name[i] < '0' || name[i] > '9' || owner > 100'000'000) numeric = false;
            else owner = owner * 10 + (name[i] - '0');
        }
        // kill(pid, 0) fails with ESRCH only when no such process exists.
        if (!numeric || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const std::string path = it->path().string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened{}, named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

std::string temporary_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    std::string name = temporary_prefix(target);
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1));
    return (target.parent_path() / name).string();
}

void write_all(int fd, std::string_view text, const fs::path& path) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(path, "write", errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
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

void replace_file_contents(const fs::path& path, std::string_view text,
                           const ReplaceOptions& options) {
    const fs::path target = final_target(path);
    const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();

    struct stat old_status{};
    const bool replacing = ::stat(target.c_str(), &old_status) == 0;
    if (!replacing && errno != ENOENT) fail(path, "stat", errno);
    // The rename would succeed in a writable directory, but a read-only file
    // says its content must not change.
    if (replacing && ::access(target.c_str(), W_OK) != 0) fail(path, "access", errno);

    remove_stale_temporaries(directory, target);
    TemporaryFile temporary;
    for (int attempt = 0; temporary.fd < 0; ++attempt) {
        temporary.path = temporary_name(target);
        // 0666 minus the umask, as a newly created calibration file would get.
        temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temporary.fd < 0 && (errno != EEXIST || attempt >= 100)) {
            const int error = errno;
            temporary.path.clear();
            fail(path, "create temporary file in '" + directory.string() + "'", error);
        }
    }
    // Marks the temporary as in use until the rename (see remove_stale_temporaries);
    // a second descriptor keeps the lock once the written one is closed.
    if (::flock(temporary.fd, LOCK_EX) != 0) fail(path, "lock temporary file", errno);
    temporary.lock_fd = ::dup(temporary.fd);
    if (temporary.lock_fd < 0) fail(path, "lock temporary file", errno);
    if (replacing) {
        if (::fchmod(temporary.fd, old_status.st_mode & 07777) != 0) fail(path, "chmod", errno);
        // Keep the owner when we may (as root); otherwise the file is ours.
        if (::fchown(temporary.fd, old_status.st_uid, old_status.st_gid) != 0) {
            // Not permitted: the new file belongs to us, with the old mode.
        }
    }

    write_all(temporary.fd, text, path);
    if (options.flush_to_disk && ::fsync(temporary.fd) != 0) fail(path, "fsync", errno);
    const int fd = temporary.fd;
    temporary.fd = -1;
    if (::close(fd) != 0) fail(path, "close", errno);

    if (::rename(temporary.path.c_str(), target.c_str()) != 0) fail(path, "rename", errno);
    temporary.renamed = true;
    if (options.flush_to_disk) sync_directory(directory, path);
}

}  // namespace oxlet::trimvault

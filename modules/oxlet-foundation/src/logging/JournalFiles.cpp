#include "logging/JournalFiles.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace logging {

namespace {

constexpr std::size_t page_size = 4096;
// Fresh names tried in one place before the next: each EEXIST costs one.
constexpr int name_attempts = 8;

bool usable_directory(const std::string& path) {
    struct stat place {};
    return ::stat(path.c_str(), &place) == 0 && S_ISDIR(place.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

// 16 hex digits nobody can predict; false when the kernel gives none.
bool random_part(std::string& out) {
    unsigned long long random = 0;
    // The system call itself, not glibc's getrandom(): that wrapper needs
    // glibc 2.25, and the wheels load on glibc 2.17.
    if (::syscall(SYS_getrandom, &random, sizeof random, 0) != static_cast<long>(sizeof random))
        return false;
    out = fmt::format("{:016x}", random);
    return true;
}

}  // namespace

std::uint64_t directory_hash(std::string_view absolute_path) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : absolute_path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

std::uint64_t mount_namespace() {
    struct stat status {};
    return ::stat("/proc/self/ns/mnt", &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

LogDirectory identify(const std::string& absolute_path) {
    LogDirectory directory{absolute_path};
    struct stat status {};
    if (::lstat(absolute_path.c_str(), &status) != 0) return directory;
    // A link of this user or root is the way to the log directory, as the
    // log file itself goes through it; another user's is never followed.
    if (S_ISLNK(status.st_mode) && (status.st_uid == ::geteuid() || status.st_uid == 0) &&
        ::stat(absolute_path.c_str(), &status) != 0) {
        return directory;
    }
    if (S_ISDIR(status.st_mode)) {
        directory.device = static_cast<std::uint64_t>(status.st_dev);
        directory.inode = static_cast<std::uint64_t>(status.st_ino);
        directory.owner = status.st_uid;
    }
    return directory;
}

OwnJournal::OwnJournal(std::size_t capacity, std::string memory_place)
    : capacity_(
          std::bit_floor(std::clamp(capacity, smallest_journal_capacity, largest_journal_capacity))),
      memory_place_(std::move(memory_place)) {}

OwnJournal::~OwnJournal() {
    if (mapping_) ::munmap(mapping_, journal_header_size + capacity_);
}

void OwnJournal::open(const LogDirectory& directory) {
    if (is_open()) return;
    std::string failure;
    if (directory.path.size() > sizeof header_->directory) {
        failure = fmt::format("for {} (its path is too long to be named in one)", directory.path);
    } else {
        const std::string memory_prefix = fmt::format("oxlet.{:016x}.", directory_hash(directory.path));
        // A full /dev/shm (a container's is small) leaves the log directory.
        for (const auto& [place, prefix] : {std::pair{memory_place_, memory_prefix},
                                            std::pair{directory.path, std::string("oxlet.")}}) {
            if (place == memory_place_ && !usable_directory(place)) continue;
            std::string tried;
            const char* failed = make(place, prefix, directory, tried);
            if (!failed) return;
            failure = fmt::format("{} ({}: {})", tried, failed, std::strerror(errno));
        }
    }
    std::fprintf(stderr,
                 "[oxlet log] cannot make the journal %s; records not yet written out are lost if this "
                 "process dies\n",
                 failure.c_str());
    map(-1, directory, false);
}

const char* OwnJournal::make(const std::string& place, const std::string& prefix,
                             const LogDirectory& directory, std::string& tried) {
    const long pid = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string random;
        if (!random_part(random)) return "random";
        const std::string path = fmt::format("{}/{}{}.{}.journal", place, prefix, pid, random);
        const std::string making = path + ".tmp";
        tried = path;
        oxlet::posix::Descriptor file(
            ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno == EEXIST) continue;  // taken by anything: another name
        if (file.get() < 0) return "create";
        const char* failed = nullptr;
        bool taken = false;  // the name was made meanwhile, by anything
        int error = 0;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            failed = "lock";
        } else if ((error = ::posix_fallocate(
                        file.get(), 0, static_cast<off_t>(journal_header_size + capacity_))) != 0) {
            // Space is taken now: a page of a sparse file written on a full
            // file system would kill the process (SIGBUS).
            errno = error;
            failed = "space";
        } else if (!map(file.get(), directory, place != memory_place_)) {
            failed = "map";
        } else if (::link(making.c_str(), path.c_str()) != 0) {
            failed = "name";
            taken = errno == EEXIST;
        }
        error = errno;
        ::unlink(making.c_str());
        if (!failed) {
            file_ = std::move(file);
            path_ = path;
            return nullptr;
        }
        if (mapping_) ::munmap(mapping_, journal_header_size + capacity_);
        mapping_ = nullptr;
        header_ = nullptr;
        ring_ = Ring();
        errno = error;
        if (!taken) return failed;
    }
    errno = EEXIST;
    return "name";
}

bool OwnJournal::map(int fd, const LogDirectory& directory, bool checked) {
    const std::size_t size = journal_header_size + capacity_;
    void* mapping =
        fd >= 0 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // A child of a fork has no business in the parent's journal.
    ::madvise(mapping, size, MADV_DONTFORK);
    auto* bytes = static_cast<volatile char*>(mapping);
    for (std::size_t at = 0; at < size; at += page_size) bytes[at] = 0;
    mapping_ = mapping;
    header_ = new (mapping) JournalHeader{};
    std::memcpy(header_->magic, journal_signature, sizeof journal_signature);
    header_->capacity = capacity_;
    header_->pid = static_cast<std::int64_t>(::getpid());
    header_->checked = checked ? 1 : 0;
    header_->mount_namespace = mount_namespace();
    name_directory(directory);
    ring_ = Ring(header_, static_cast<char*>(mapping) + journal_header_size);
    return true;
}

void OwnJournal::name_directory(const LogDirectory& directory) {
    const std::size_t length = std::min(directory.path.size(), sizeof header_->directory);
    header_->directory_device = directory.device;
    header_->directory_inode = directory.inode;
    std::memcpy(header_->directory, directory.path.data(), length);
    header_->directory_length = static_cast<std::uint32_t>(length);
}

void OwnJournal::belongs_to(const LogDirectory& directory) {
    if (header_) name_directory(directory);
}

void OwnJournal::remove() {
    // Only while the name is still this file's: never someone else's file put in its place.
    if (!path_.empty() && oxlet::posix::names_open_file(file_.get(), path_.c_str(), false))
        ::unlink(path_.c_str());
    abandon();
}

void OwnJournal::abandon() {
    if (mapping_) ::munmap(mapping_, journal_header_size + capacity_);
    mapping_ = nullptr;
    header_ = nullptr;
    ring_ = Ring();
    file_ = oxlet::posix::Descriptor();
    path_.clear();
}

bool DeadJournal::mark_append(std::uint64_t tag, const AppendPlace& place) {
    // Place and bound in one write: a death leaves the old mark or the new one, whole.
    const std::uint64_t fields[4] = {place.device, place.inode, place.offset, tag};
    static_assert(sizeof fields ==
                  offsetof(JournalHeader, directory_length) - offsetof(JournalHeader, append_device));
    return ::pwrite(file_.get(), fields, sizeof fields, offsetof(JournalHeader, append_device)) ==
           static_cast<ssize_t>(sizeof fields);
}

bool DeadJournal::release(std::uint64_t tag) {
    return ::pwrite(file_.get(), &tag, sizeof tag, offsetof(JournalHeader, written_out)) ==
           static_cast<ssize_t>(sizeof tag);
}

void DeadJournal::remove() {
    if (oxlet::posix::names_open_file(file_.get(), path_.c_str(), false)) ::unlink(path_.c_str());
}

}  // namespace logging

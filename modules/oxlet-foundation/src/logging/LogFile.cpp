#include "logging/LogFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <spdlog/common.h>

#include "posix/Files.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

struct Opened {
    int fd = -1;
    int error = 0;
    const char* refused = nullptr;  // why a file that opened is not used
};

// A pipe nobody reads would block the open, and then every write: opened
// without blocking, a pipe is used only while it has a reader, and anything
// but a regular file or a pipe is refused.
Opened checked(int fd) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return {-1, error};
    }
    if (S_ISFIFO(opened.st_mode)) {
        // Written like a file from here on: a reader that stops reading is a stalled disk.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return {fd};
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return {-1, 0, "it is not a regular file"};
    }
    return {fd};
}

// Opens `path` for appending, creating it. A symbolic link is followed only
// when this process's user or root owns it: in a shared working directory
// another user could otherwise point the log at a file of their choosing.
Opened open_for_append(const std::string& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0666);
    if (fd >= 0) return checked(fd);
    if (errno != ELOOP) return {-1, errno};

    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return {-1, errno};
    if (!S_ISLNK(link.st_mode)) return {-1, ELOOP};  // replaced meanwhile
    constexpr const char* foreign = "it is a symbolic link owned by another user";
    if (link.st_uid != ::geteuid() && link.st_uid != 0) return {-1, 0, foreign};
    fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return {-1, errno};
    // The link we checked must be the one we followed.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != link.st_dev ||
        again.st_ino != link.st_ino) {
        ::close(fd);
        return {-1, 0, foreign};
    }
    return checked(fd);
}

std::string describe(const Opened& opened) {
    if (opened.refused) return opened.refused;
    if (opened.error == ENXIO) return "it is a pipe that nobody reads";
    return std::strerror(opened.error);
}

// Faults that a later attempt may mend; anything else fails the construction.
bool passing(const Opened& opened) {
    return (opened.refused && std::strcmp(opened.refused, "it is not a regular file") == 0) ||
           opened.error == ENXIO;
}

int open_directory(const std::string& directory) {
    return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// For reading the end of the log file (a torn last line), when it is a
// regular file this process may read: the same file as `fd`, or none.
int open_for_reading(const std::string& path, int fd) {
    struct stat written {
    }, read{};
    if (::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return -1;
    const int read_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (read_fd >= 0 && (::fstat(read_fd, &read) != 0 || read.st_dev != written.st_dev ||
                         read.st_ino != written.st_ino)) {
        ::close(read_fd);
        return -1;
    }
    return read_fd;
}

}  // namespace

std::vector<std::string> make_directories(const std::string& directory, std::error_code& error) {
    std::vector<fs::path> missing;
    std::error_code ignored;
    for (fs::path at = fs::path(directory).lexically_normal();
         !at.empty() && at != at.parent_path() && !fs::exists(at, ignored) && !ignored;
         at = at.parent_path()) {
        missing.push_back(at);
    }
    fs::create_directories(directory, error);
    if (error) return {};
    std::vector<std::string> changed;
    for (const fs::path& made : missing) changed.push_back(made.parent_path().string());
    return changed;
}

void Fault::report(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "[oxlet log] %s\n", what.c_str());
}

void Fault::resolve(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (!reported_) return;
    reported_ = false;
    std::fprintf(stderr, "[oxlet log] %s %s again%s%s\n", path_.c_str(), again_,
                 what.empty() ? "" : "; ", what.c_str());
}

LogFile::LogFile(const std::string& directory, std::size_t max_size, std::size_t rotated_count)
    : directory_(directory), path_((fs::path(directory_) / "oxlet.log").string()), max_size_(max_size) {
    for (std::size_t i = 1; i <= rotated_count; ++i) {
        rotated_paths_.push_back(
            (fs::path(directory_) / ("oxlet." + std::to_string(i) + ".log")).string());
    }
    struct stat before {};
    const bool making = ::lstat(path_.c_str(), &before) != 0 && errno == ENOENT;
    const Opened opened = open_for_append(path_);
    if (opened.fd < 0 && !passing(opened)) {
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing: " + describe(opened));
    }
    directory_fd_ = open_directory(directory_);
    fd_ = opened.fd;
    if (fd_ < 0) {
        reopen();  // reports the fault
    } else {
        read_fd_ = open_for_reading(path_, fd_);
        if (making) owe_directory(directory_);
    }
}

LogFile::~LogFile() {
    close_file();
    close_directory();
    for (const int fd : due_.retired) ::close(fd);
}

LogFile::Hold::Hold(LogFile& file) : file_(file) {
    if (file_.hold_depth_++ > 0) return;
    file_.lock_timed_out_ = false;
    if (file_.directory_fd_ < 0) return;
    const auto lock = oxlet::posix::lock_polling(file_.directory_fd_, lock_wait);
    if (lock.result == oxlet::posix::LockResult::locked) file_.held_fd_ = file_.directory_fd_;
    // Failed: nothing to be had (write as a single process would).
    file_.lock_timed_out_ = lock.result == oxlet::posix::LockResult::timed_out;
}

LogFile::Hold::~Hold() {
    if (--file_.hold_depth_ > 0) return;
    if (file_.held_fd_ >= 0) ::flock(file_.held_fd_, LOCK_UN);
    file_.held_fd_ = -1;
}

bool LogFile::write(const Batch& batch, const std::function<void(std::size_t)>& done,
                    const std::function<void(std::size_t, const AppendPlace&)>& appending) {
    if (batch.records.empty()) return true;
    const auto unwritten = [&] {
        if (no_reader_) return false;
        done(batch.records.size());
        return true;
    };
    if (fd_ < 0 && (Clock::now() < next_open_attempt_ || !reopen())) return unwritten();
    Hold hold(*this);
    off_t size = 0;
    if (!follow(size)) return unwritten();
    if (!hold.locked()) {
        lock_fault_.report("another process has held the lock of " + directory_ + " for over " +
                           std::to_string(lock_wait.count()) +
                           " ms; appending without it, rotation waits until it is released");
    } else {
        lock_fault_.resolve();
        bool torn = ends_torn(size);
        if (torn && !torn_line_ && torn_end_handler_ && hold_depth_ == 1) {
            // A process died appending: its records first, while its torn line may be finished.
            torn_end_handler_();
            if (!follow(size)) return unwritten();
            torn = ends_torn(size);
        }
        if (read_fd_ >= 0) torn_line_ = torn;
    }
    write_locked(batch, size, hold.locked(), done, appending);
    return true;
}

// Rotated away by another process, deleted or replaced: follow the path.
bool LogFile::follow(off_t& size) {
    return path_names_open_file(size) || (reopen() && path_names_open_file(size));
}

bool LogFile::ends_torn(off_t size) const {
    if (read_fd_ < 0 || size <= 0) return false;
    const std::string last = oxlet::posix::read_all(read_fd_, 1, size - 1).bytes;
    return !last.empty() && last[0] != '\n';
}

std::size_t LogFile::resume(const AppendPlace& place, const Batch& batch, std::size_t count) {
    if (count == 0) return 0;
    Hold hold(*this);
    off_t size = 0;
    const bool open_file = follow(size) && device_ == place.device && inode_ == place.inode;
    int fd = open_file ? read_fd_ : -1;
    if (!open_file) {
        // Rotated since: the file's content stays, under another name.
        for (const std::string& rotated : rotated_paths_) {
            fd = ::open(rotated.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            struct stat found {};
            if (fd >= 0 && ::fstat(fd, &found) == 0 && found.st_dev == place.device &&
                found.st_ino == place.inode) {
                break;
            }
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return 0;
    const auto& records = batch.records;
    const std::size_t length = records[count - 1].end;
    const std::string there = oxlet::posix::read_all(fd, length, static_cast<off_t>(place.offset)).bytes;
    const std::size_t got = there.size();
    if (!open_file) ::close(fd);
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(there.begin(), there.begin() + static_cast<std::ptrdiff_t>(got), batch.text.data())
            .first -
        there.begin());
    std::size_t whole = 0;
    while (whole < count && records[whole].end <= same) ++whole;
    const std::size_t begin = whole == 0 ? 0 : records[whole - 1].end;
    if (whole < count && same > begin && open_file && hold.locked() &&
        static_cast<off_t>(place.offset + same) == size) {
        torn_line_ = false;  // the torn line at the end is this one, and this finishes it
        append(batch.text.data() + same, records[whole].end - same);
        return whole + 1;
    }
    return whole;
}

// What cannot be written now is dropped: a fault never makes pending text pile up.
void LogFile::write_locked(const Batch& batch, off_t size, bool locked,
                           const std::function<void(std::size_t)>& done,
                           const std::function<void(std::size_t, const AppendPlace&)>& appending) {
    const char* data = batch.text.data();
    const auto& records = batch.records;
    std::size_t begin = 0;
    std::size_t record = 0;
    while (record < records.size()) {
        if (fd_ < 0) break;  // rotated, but no new file to write to
        // The longest run of whole records that stays within the cap (any
        // run, without the lock) and within one append.
        std::size_t end = begin;
        while (
            record < records.size() && records[record].end - begin <= largest_append &&
            (!locked || static_cast<std::size_t>(size) + (records[record].end - begin) <= max_size_)) {
            end = records[record++].end;
        }
        if (end == begin) {
            const bool over_cap =
                locked && size > 0 &&
                static_cast<std::size_t>(size) + (records[record].end - begin) > max_size_;
            if (over_cap && Clock::now() >= next_rotate_attempt_ && rotate()) {
                size = 0;
                continue;
            }
            if (fd_ < 0) break;
            // One record on its own: larger than an append, or past the cap
            // of an empty file, or past it while rotation fails.
            end = records[record++].end;
        }
        if (locked && appending) {
            const bool mend = torn_line_;
            appending(record, {device_, inode_, static_cast<std::uint64_t>(size) + (mend ? 1 : 0)});
        }
        size += static_cast<off_t>(append(data + begin, end - begin));
        begin = end;
        done(record);
    }
    if (record < records.size()) done(records.size());
}

bool LogFile::moved() {
    off_t size = 0;
    return !path_names_open_file(size);
}

int LogFile::duplicate_descriptor() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

void LogFile::after_fork_in_child() {
    if (directory_fd_ >= 0) {
        close_directory();
        directory_fd_ = open_directory(directory_);
    }
}

void LogFile::close_directory() {
    // Closing releases a lock held through it: no Hold may release it again.
    if (held_fd_ == directory_fd_) held_fd_ = -1;
    if (directory_fd_ >= 0) ::close(directory_fd_);
    directory_fd_ = -1;
}

bool LogFile::path_names_open_file(off_t& size) {
    struct stat open_file {};
    if (!oxlet::posix::names_open_file(fd_, path_.c_str(), true, &open_file)) return false;
    size = open_file.st_size;
    device_ = static_cast<std::uint64_t>(open_file.st_dev);
    inode_ = static_cast<std::uint64_t>(open_file.st_ino);
    return true;
}

bool LogFile::reopen() {
    retire_file();
    Opened opened = open_for_append(path_);
    if (opened.fd < 0 && opened.error == ENOENT) {
        // The directory was removed or renamed (the logs cleared): make it again.
        std::error_code ignored;
        owe_directories(make_directories(directory_, ignored));
        opened = open_for_append(path_);
        if (opened.fd >= 0) after_fork_in_child();  // the lock belongs to the new directory
    }
    no_reader_ = opened.fd < 0 && opened.error == ENXIO;
    if (opened.fd < 0) {
        if (!no_reader_) next_open_attempt_ = Clock::now() + retry_interval;
        open_fault_.report("cannot open " + path_ + ": " + describe(opened) +
                           (no_reader_
                                ? "; records wait for a reader, and are dropped once too many wait"
                                : "; records are dropped until it can be opened"));
        return false;
    }
    fd_ = opened.fd;
    read_fd_ = open_for_reading(path_, fd_);
    torn_line_ = false;
    // Made, rotated in or put in place by another program: the name this
    // file is reached by is new to the directory.
    owe_directory(directory_);
    open_fault_.resolve();
    return true;
}

bool LogFile::rotate() {
    for (std::size_t i = rotated_paths_.size(); i >= 1; --i) {
        const std::string& from = i == 1 ? path_ : rotated_paths_[i - 2];
        const std::string& to = rotated_paths_[i - 1];
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            next_rotate_attempt_ = Clock::now() + retry_interval;
            rotate_fault_.report("cannot rotate " + path_ + ": renaming " + from + " to " + to + ": " +
                                 std::strerror(errno) + "; appending to it until a rotation succeeds");
            return false;
        }
    }
    rotate_fault_.resolve();
    reopen();
    return true;
}

std::size_t LogFile::append(const char* data, std::size_t size) {
    const auto lost = [&](int error) {
        write_fault_.report("cannot write to " + path_ + ": " + std::strerror(error) +
                            "; records are lost until it can");
    };
    std::size_t went = 0;
    // A write cut short (disk full, file-size limit, a death) left part of a
    // line: end it, so that the next record starts a line of its own.
    if (torn_line_ && size > 0) {
        if (const auto written = oxlet::posix::write_all(fd_, "\n", 1); written.error) {
            lost(written.error);
            return 0;
        }
        torn_line_ = false;
        went = 1;
    }
    const auto written = oxlet::posix::write_all(fd_, data, size);
    if (written.error) {
        lost(written.error);
        torn_line_ = written.bytes > 0 && data[written.bytes - 1] != '\n';
        return went + written.bytes;
    }
    write_fault_.resolve();
    return went + written.bytes;
}

void LogFile::owe_directories(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) owe_directory(directory);
}

void LogFile::owe_directory(const std::string& directory) {
    if (std::find(due_.directories.begin(), due_.directories.end(), directory) ==
        due_.directories.end()) {
        due_.directories.push_back(directory);
    }
}

void LogFile::retire_file() {
    // Only a regular file holds records a power cut can take (a pipe's are gone).
    struct stat open_file {};
    if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && S_ISREG(open_file.st_mode)) {
        if (due_.retired.size() == most_retired) {
            ::close(due_.retired.front());
            due_.retired.erase(due_.retired.begin());
        }
        due_.retired.push_back(fd_);
        fd_ = -1;
    }
    close_file();
}

void LogFile::close_file() {
    if (fd_ >= 0) ::close(fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    fd_ = -1;
    read_fd_ = -1;
}

}  // namespace logging

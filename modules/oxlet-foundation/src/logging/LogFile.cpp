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
#include <optional>
#include <system_error>

#include <spdlog/common.h>

#include "posix/Files.hpp"
#include "posix/LockHolder.hpp"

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

std::string foreign_link_in(const std::string& directory) {
    const fs::path path = fs::path(directory).lexically_normal();
    for (const fs::path& at : {path.parent_path(), path}) {
        struct stat link {};
        if (::lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid() &&
            link.st_uid != 0) {
            return at.string();
        }
    }
    return {};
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
    if (const std::string link = foreign_link_in(directory_); !link.empty()) {
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing: " + link +
                                " is a symbolic link owned by another user");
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
    file_.holding_ = true;
    file_.foreign_torn_ = false;
    if (file_.fd_ < 0 && (Clock::now() < file_.next_open_attempt_ || !file_.reopen())) {
        state_ = file_.no_reader_ ? State::waits : State::closed;
        return;
    }
    locked_ = file_.held_ = file_.lock();
    const bool flocked = file_.flocked_;
    if (!file_.follow(file_.size_)) {
        state_ = file_.no_reader_ ? State::waits : State::closed;
        return;
    }
    state_ = State::ready;
    // A reopen that made the directory again let go of the old one's lock.
    const bool remade = flocked && !file_.flocked_;
    locked_ = file_.held_;
    if (!locked_) {
        if (file_.directory_fd_ >= 0 && !remade) {
            file_.lock_fault_.report("another process has held the lock of " + file_.directory_ +
                                     " for over " + std::to_string(lock_wait.count()) +
                                     " ms without progress; appending without it, rotation waits "
                                     "until it is released");
        }
        return;
    }
    file_.lock_fault_.resolve();
    if (file_.read_fd_ >= 0 && !file_.torn_line_ && file_.ends_torn(file_.size_)) {
        file_.foreign_torn_ = true;
    }
}

LogFile::Hold::~Hold() {
    if (file_.flocked_) ::flock(file_.directory_fd_, LOCK_UN);
    file_.flocked_ = false;
    file_.held_ = false;
    file_.holding_ = false;
    // Undecided: the next Hold asks again.
    file_.foreign_torn_ = false;
}

// The holder is getting on while the file grows (its appends land) or it
// runs, also while it only waits for a core: then the wait goes on.
bool LogFile::lock() {
    // No directory to lock: nothing to be had, written as a single process would.
    if (directory_fd_ < 0) return true;
    struct stat last {};
    ::stat(path_.c_str(), &last);
    std::optional<oxlet::posix::HolderTime> last_holder;
    const auto progressed = [&] {
        struct stat now {};
        const bool grew = ::stat(path_.c_str(), &now) == 0 &&
                          (now.st_size != last.st_size || now.st_ino != last.st_ino);
        last = now;
        bool ran = false;
        if (!grew) {
            std::optional<oxlet::posix::HolderTime> holder =
                oxlet::posix::lock_holder_time(directory_fd_);
            // Another descriptor of this very process: its state and time are the waiter's own.
            if (holder && holder->pid == ::getpid()) holder.reset();
            ran = holder && (holder->state == 'R' || (last_holder && holder->pid == last_holder->pid &&
                                                      holder->cpu_ticks != last_holder->cpu_ticks));
            last_holder = holder;
        }
        if (grew || ran) lock_progress_.store(Clock::now().time_since_epoch().count());
        return grew || ran;
    };
    lock_progress_.store(Clock::now().time_since_epoch().count());
    const auto outcome = oxlet::posix::lock_polling(directory_fd_, lock_wait, progressed, progress_poll);
    lock_progress_.store(0);
    flocked_ = outcome.result == oxlet::posix::LockResult::locked;
    // Failed: nothing to be had (write as a single process would).
    return outcome.result != oxlet::posix::LockResult::timed_out;
}

// Rotated away by another process, deleted or replaced: follow the path.
bool LogFile::follow(off_t& size) {
    return path_names_open_file(size) || (reopen() && path_names_open_file(size));
}

bool LogFile::ends_torn(off_t size) const {
    if (read_fd_ < 0 || size <= 0) return false;
    char last = '\n';
    return ::pread(read_fd_, &last, 1, size - 1) == 1 && last != '\n';
}

void LogFile::end_torn_line() {
    if (foreign_torn_) torn_line_ = true;
    foreign_torn_ = false;
}

std::size_t LogFile::resume(const AppendPlace& place, const Batch& batch, std::size_t count) {
    if (count == 0 || !held_) return 0;
    const bool open_file = fd_ >= 0 && device_ == place.device && inode_ == place.inode;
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
    if (whole < count && same > begin && open_file && static_cast<off_t>(place.offset + same) == size_) {
        // The torn line at the end is this one, and this finishes it.
        torn_line_ = false;
        foreign_torn_ = false;
        const auto written =
            oxlet::posix::write_all(fd_, batch.text.data() + same, records[whole].end - same);
        size_ += static_cast<off_t>(written.bytes);
        if (written.error) return whole;
        return whole + 1;
    }
    return whole;
}

LogFile::Append LogFile::next_append(const Batch& batch, std::size_t first) {
    const auto& records = batch.records;
    const std::size_t begin = first == 0 ? 0 : records[first - 1].end;
    // A torn line is ended by a line break that goes in with the append.
    const auto fits = [&](std::size_t record) {
        const std::size_t bytes = records[record].end - begin;
        return bytes <= largest_append &&
               (!held_ || static_cast<std::size_t>(size_) + (torn_line_ ? 1 : 0) + bytes <= max_size_);
    };
    const bool over_cap =
        held_ && size_ > 0 &&
        static_cast<std::size_t>(size_) + (torn_line_ ? 1 : 0) + (records[first].end - begin) >
            max_size_;
    if (over_cap && Clock::now() >= next_rotate_attempt_ && rotate()) {
        path_names_open_file(size_);
    }
    std::size_t end = first;
    while (end < records.size() && fits(end)) ++end;
    // One record on its own: larger than an append, or past the cap of an
    // empty file, or past it while rotation fails.
    if (end == first) ++end;
    return {end, {device_, inode_, static_cast<std::uint64_t>(size_) + (torn_line_ ? 1 : 0)}};
}

LogFile::Appended LogFile::append(const Batch& batch, std::size_t first, std::size_t end) {
    if (fd_ < 0) return {};  // rotated, but no new file to write to
    const std::size_t begin = first == 0 ? 0 : batch.records[first - 1].end;
    const char* data = batch.text.data() + begin;
    const std::size_t size = batch.records[end - 1].end - begin;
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
            return {};
        }
        torn_line_ = false;
        went = 1;
    }
    const auto written = oxlet::posix::write_all(fd_, data, size);
    size_ += static_cast<off_t>(went + written.bytes);
    if (written.error == EPIPE) {
        close_file();
        return {went + written.bytes, false, true};
    }
    if (written.error) {
        lost(written.error);
        torn_line_ = written.bytes > 0 && data[written.bytes - 1] != '\n';
        return {went + written.bytes, false};
    }
    write_fault_.resolve();
    return {went + written.bytes, true};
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
    if (flocked_) held_ = false;
    flocked_ = false;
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
    if (opened.fd < 0 && opened.error == ENOENT && foreign_link_in(directory_).empty()) {
        // The directory was removed or renamed (the logs cleared): make it again.
        std::error_code ignored;
        const std::vector<std::string> made = make_directories(directory_, ignored);
        owe_directories(made);
        directory_made_ = directory_made_ || !made.empty();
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
    // Made again by someone else: its lock excludes the others, and the journal names it.
    if (directory_fd_ >= 0 && !oxlet::posix::names_open_file(directory_fd_, directory_.c_str(), true)) {
        after_fork_in_child();
        directory_made_ = true;
    }
    // Made, rotated in or put in place by another program: the name this
    // file is reached by is new to the directory.
    owe_directory(directory_);
    open_fault_.resolve();
    return true;
}

bool LogFile::rotate() {
    // Shifting stops at the first slot that holds nothing: a rotation retried
    // after a failed rename moves no older file a second time.
    std::size_t shifted = rotated_paths_.size();
    for (std::size_t i = 1; i < rotated_paths_.size(); ++i) {
        struct stat slot {};
        if (::lstat(rotated_paths_[i - 1].c_str(), &slot) != 0 && errno == ENOENT) {
            shifted = i;
            break;
        }
    }
    for (std::size_t i = shifted; i >= 1; --i) {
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

void LogFile::owe_directories(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) owe_directory(directory);
}

void SyncDue::retire(int fd) {
    if (retired.size() == most_retired) {
        ::close(retired.front());
        retired.erase(retired.begin());
    }
    retired.push_back(fd);
}

void SyncDue::owe(const std::string& directory) {
    if (std::find(directories.begin(), directories.end(), directory) == directories.end())
        directories.push_back(directory);
}

void LogFile::owe_directory(const std::string& directory) { due_.owe(directory); }

void LogFile::retire_file() {
    // Only a regular file holds records a power cut can take (a pipe's are gone).
    struct stat open_file {};
    if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && S_ISREG(open_file.st_mode)) {
        due_.retire(fd_);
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

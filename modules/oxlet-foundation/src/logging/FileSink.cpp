#include "logging/FileSink.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <spdlog/common.h>

namespace fs = std::filesystem;

namespace logging {

namespace {

struct Opened {
    int fd = -1;
    int error = 0;
    bool foreign_link = false;  // refused: a symbolic link of another user
};

// Opens `path` for appending, creating it. A symbolic link is followed only
// when this process's user or root owns it: in a shared working directory
// another user could otherwise point the log at a file of their choosing.
Opened open_for_append(const std::string& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0666);
    if (fd >= 0) return {fd, 0, false};
    if (errno != ELOOP) return {-1, errno, false};

    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return {-1, errno, false};
    if (!S_ISLNK(link.st_mode)) return {-1, ELOOP, false};  // replaced meanwhile
    if (link.st_uid != ::geteuid() && link.st_uid != 0) return {-1, ELOOP, true};
    fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return {-1, errno, false};
    // The link we checked must be the one we followed.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != link.st_dev ||
        again.st_ino != link.st_ino) {
        ::close(fd);
        return {-1, ELOOP, true};
    }
    return {fd, 0, false};
}

std::string describe(const Opened& opened) {
    return opened.foreign_link ? "it is a symbolic link owned by another user"
                               : std::strerror(opened.error);
}

// Excludes the other processes that write to the same log directory for the
// lifetime of the object. A descriptor of -1 locks nothing.
class DirectoryLock {
public:
    explicit DirectoryLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = -1;  // no lock to be had: write as a single process would
                break;
            }
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// The line a FirstSinkFormatter made last on this thread, and for which record.
struct FormattedLine {
    const spdlog::details::log_msg* msg = nullptr;
    spdlog::log_clock::time_point time{};
    spdlog::memory_buf_t text;
};
thread_local FormattedLine last_formatted_line;

int open_directory(const std::string& directory) {
    return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

void FirstSinkFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::size_t start = dest.size();
    inner_->format(msg, dest);
    auto& line = last_formatted_line;
    line.msg = &msg;
    line.time = msg.time;
    line.text.clear();
    line.text.append(dest.data() + start, dest.data() + dest.size());
}

std::unique_ptr<spdlog::formatter> FirstSinkFormatter::clone() const {
    return std::make_unique<FirstSinkFormatter>(inner_->clone());
}

FileSink::FileSink(const fs::path& directory, std::size_t max_size, std::size_t rotated_count)
    : directory_(fs::absolute(directory).string()),
      path_((fs::path(directory_) / "oxlet.log").string()),
      max_size_(max_size) {
    for (std::size_t i = 1; i <= rotated_count; ++i) {
        rotated_paths_.push_back(
            (fs::path(directory_) / ("oxlet." + std::to_string(i) + ".log")).string());
    }
    const Opened opened = open_for_append(path_);
    if (opened.fd < 0) {
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing: " + describe(opened));
    }
    fd_ = opened.fd;
    directory_fd_ = open_directory(directory_);
    pending_.reserve(write_out_size + 1024);
}

FileSink::~FileSink() {
    write_out();
    close_file();
    if (directory_fd_ >= 0) ::close(directory_fd_);
}

void FileSink::reuse_lines_of_first_sink() {
    std::lock_guard lock(mutex_);
    reuse_first_sink_lines_ = true;
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto& line = last_formatted_line;
    // Address and time identify the record: it lives on the logging thread's
    // stack for the one logger call that passes it to both sinks.
    if (reuse_first_sink_lines_ && line.msg == &msg && line.time == msg.time) {
        pending_.append(line.text.data(), line.text.data() + line.text.size());
        line.msg = nullptr;
    } else {
        formatter_->format(msg, pending_);
    }
    record_ends_.push_back(pending_.size());
    if (pending_.size() >= write_out_size) write_out();
}

void FileSink::flush_() { write_out(); }

void FileSink::prepare_fork() {
    mutex_.lock();
    write_out();  // or both processes would write the parent's pending lines
}

void FileSink::after_fork_in_parent() { mutex_.unlock(); }

void FileSink::after_fork_in_child() {
    pending_.clear();
    record_ends_.clear();
    if (directory_fd_ >= 0) {
        ::close(directory_fd_);
        directory_fd_ = open_directory(directory_);
    }
    mutex_.unlock();
}

void FileSink::write_out() {
    if (pending_.size() == 0) return;
    // What cannot be written now is dropped: the buffer never outgrows one
    // write-out however long a fault lasts.
    struct ClearPending {
        FileSink& sink;
        ~ClearPending() {
            sink.pending_.clear();
            sink.record_ends_.clear();
        }
    } clear_pending{*this};

    if (fd_ < 0 && (Clock::now() < next_open_attempt_ || !reopen())) return;

    DirectoryLock lock(directory_fd_);
    off_t size = 0;
    if (!path_names_open_file(size)) {
        // Rotated away by another process, deleted or replaced: follow the path.
        if (!reopen() || !path_names_open_file(size)) return;
    }

    const char* data = pending_.data();
    std::size_t begin = 0;
    std::size_t record = 0;
    const std::size_t records = record_ends_.size();
    while (record < records && fd_ >= 0) {
        // The longest run of whole records that stays within the cap.
        std::size_t end = begin;
        while (record < records &&
               static_cast<std::size_t>(size) + (record_ends_[record] - begin) <= max_size_) {
            end = record_ends_[record++];
        }
        if (end == begin) {
            if (size > 0 && Clock::now() >= next_rotate_attempt_ && rotate()) {
                size = 0;
                continue;
            }
            if (fd_ < 0) return;  // rotated, but no new file to write to
            // An empty file takes one record of any size; while rotation
            // fails, everything goes on past the cap.
            end = size == 0 ? record_ends_[record++] : record_ends_[(record = records) - 1];
        }
        append(data + begin, end - begin);
        size += static_cast<off_t>(end - begin);
        begin = end;
    }
}

bool FileSink::path_names_open_file(off_t& size) {
    struct stat open_file {};
    struct stat at_path {};
    if (fd_ < 0 || ::fstat(fd_, &open_file) != 0) return false;
    if (::stat(path_.c_str(), &at_path) != 0) return false;
    size = open_file.st_size;
    return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

bool FileSink::reopen() {
    close_file();
    const Opened opened = open_for_append(path_);
    if (opened.fd < 0) {
        next_open_attempt_ = Clock::now() + retry_interval;
        report(Fault::open, "cannot open " + path_ + ": " + describe(opened) +
                                "; records are dropped until it can be opened");
        return false;
    }
    fd_ = opened.fd;
    torn_line_ = false;
    resolve(Fault::open);
    return true;
}

bool FileSink::rotate() {
    for (std::size_t i = rotated_paths_.size(); i >= 1; --i) {
        const std::string& from = i == 1 ? path_ : rotated_paths_[i - 2];
        const std::string& to = rotated_paths_[i - 1];
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            next_rotate_attempt_ = Clock::now() + retry_interval;
            report(Fault::rotate, "cannot rotate " + path_ + ": renaming " + from + " to " + to + ": " +
                                      std::strerror(errno) +
                                      "; appending to it until a rotation succeeds");
            return false;
        }
    }
    resolve(Fault::rotate);
    reopen();
    return true;
}

void FileSink::append(const char* data, std::size_t size) {
    // A write cut short (disk full, file-size limit) left part of a line: end
    // it, so that the next record starts a line of its own.
    if (torn_line_ && size > 0) {
        if (::write(fd_, "\n", 1) != 1) {
            report(Fault::write, "cannot write to " + path_ + ": " + std::strerror(errno) +
                                     "; records are lost until it can");
            return;
        }
        torn_line_ = false;
    }
    const char* const start = data;
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            report(Fault::write, "cannot write to " + path_ + ": " + std::strerror(errno) +
                                     "; records are lost until it can");
            torn_line_ = data != start && data[-1] != '\n';
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    resolve(Fault::write);
}

void FileSink::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileSink::report(Fault fault, const std::string& what) {
    bool& reported = faulty_[static_cast<int>(fault)];
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "[oxlet log] %s\n", what.c_str());
}

void FileSink::resolve(Fault fault) {
    bool& reported = faulty_[static_cast<int>(fault)];
    if (!reported) return;
    reported = false;
    static const char* const recovered[] = {"opened", "rotated", "written"};
    std::fprintf(stderr, "[oxlet log] %s %s again\n", path_.c_str(), recovered[static_cast<int>(fault)]);
}

}  // namespace logging

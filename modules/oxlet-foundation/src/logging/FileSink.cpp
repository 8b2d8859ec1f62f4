#include "logging/FileSink.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "logging/LineFormatter.hpp"
#include "posix/Files.hpp"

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

int open_directory(const std::string& directory) {
    return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Holds the directory lock, if it can be had within FileSink::lock_wait.
class DirectoryLock {
public:
    explicit DirectoryLock(int fd) {
        if (fd < 0) return;
        const auto lock = oxlet::posix::lock_polling(fd, FileSink::lock_wait);
        if (lock.result == oxlet::posix::LockResult::locked) fd_ = fd;
        // Failed: nothing to be had (write as a single process would).
        timed_out_ = lock.result == oxlet::posix::LockResult::timed_out;
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool timed_out() const { return timed_out_; }

private:
    int fd_ = -1;
    bool timed_out_ = false;
};

bool keeps_every_record(const spdlog::details::log_msg& msg) { return msg.level >= spdlog::level::warn; }

}  // namespace

FileSink::FileSink(const fs::path& directory, std::size_t max_size, std::size_t rotated_count,
                   std::size_t pending_limit)
    : directory_(fs::absolute(directory).string()),
      path_((fs::path(directory_) / "oxlet.log").string()),
      max_size_(max_size),
      pending_limit_(pending_limit),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {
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
    pending_.text.reserve(write_out_size + 1024);
    batch_.reserve(write_out_size + 1024);
}

FileSink::~FileSink() {
    stop_writer();
    write_out();
    close_file();
    if (directory_fd_ >= 0) ::close(directory_fd_);
}

void FileSink::log(const spdlog::details::log_msg& msg) {
    bool write_now = false;
    bool overflowing = false;
    {
        std::lock_guard lock(pending_mutex_);
        Pending& pending = pending_;
        const std::size_t before = pending.text.size();
        if (!take_shared_line(msg, pending.text)) formatter_->format(msg, pending.text);
        const std::size_t line_size = pending.text.size() - before;
        if (!keeps_every_record(msg) && before + pending.in_flight + line_size > pending_limit_) {
            pending.text.resize(before);
            overflowing = pending.dropped++ == 0;
        } else {
            if (pending.dropped > 0) {
                // The count goes before this record: the drops happened before it.
                spdlog::memory_buf_t line;
                line.append(pending.text.data() + before, pending.text.data() + pending.text.size());
                pending.text.resize(before);
                append_dropped_count(pending);
                pending.text.append(line.data(), line.data() + line.size());
            }
            pending.ends.push_back(pending.text.size());
            if (pending.text.size() >= write_out_size && !pending.wake_requested) {
                pending.wake_requested = true;
                if (writer_.joinable()) {
                    writer_wake_.notify_one();
                } else {
                    write_now = true;
                }
            }
        }
    }
    if (overflowing) {
        report(Fault::keep_up,
               "cannot keep up writing " + path_ + "; records below warn are dropped until it can");
    }
    if (write_now) write_out();
}

void FileSink::append_dropped_count(Pending& pending) {
    const std::string text = fmt::format(
        "{} log records below warn were dropped: the log file could not keep up", pending.dropped);
    const spdlog::details::log_msg note(spdlog::source_loc{}, "", spdlog::level::warn, text);
    formatter_->format(note, pending.text);
    pending.ends.push_back(pending.text.size());
    const std::string ended = fmt::format("{} records dropped", pending.dropped);
    pending.dropped = 0;
    // Reported once the count line is written, as the end of the fault.
    pending.dropped_report = ended;
}

void FileSink::flush() { write_out(); }

void FileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void FileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(pending_mutex_);
    formatter_ = std::move(formatter);
}

void FileSink::start_writer(std::chrono::milliseconds interval) {
    std::lock_guard lock(pending_mutex_);
    if (writer_.joinable()) return;
    writer_interval_ = interval;
    pending_.stop_writer = false;
    writer_ = std::thread(&FileSink::writer_loop, this, interval);
}

void FileSink::stop_writer() {
    std::thread writer;
    {
        std::lock_guard lock(pending_mutex_);
        if (!writer_.joinable()) return;
        pending_.stop_writer = true;
        writer_wake_.notify_one();
        writer = std::move(writer_);
    }
    writer.join();
}

void FileSink::writer_loop(std::chrono::milliseconds interval) {
    std::unique_lock lock(pending_mutex_);
    while (!pending_.stop_writer) {
        writer_wake_.wait_for(lock, interval,
                              [&] { return pending_.stop_writer || pending_.wake_requested; });
        if (pending_.stop_writer) break;
        lock.unlock();
        write_out();
        lock.lock();
    }
}

void FileSink::prepare_fork() {
    // Joined, not left running: the child would inherit a thread object without a thread.
    bool writer_running;
    {
        std::lock_guard lock(pending_mutex_);
        writer_running = writer_.joinable();
    }
    stop_writer();
    // The parent's records go before its child's in the file.
    write_out();
    file_mutex_.lock();
    pending_mutex_.lock();
    writer_stopped_for_fork_ = writer_running;
}

void FileSink::after_fork_in_parent() {
    const bool restart = writer_stopped_for_fork_;
    writer_stopped_for_fork_ = false;
    pending_mutex_.unlock();
    file_mutex_.unlock();
    if (restart) start_writer(writer_interval_);
}

void FileSink::after_fork_in_child() {
    // The parent writes out what it had pending.
    pending_.text.clear();
    pending_.ends.clear();
    pending_.in_flight = 0;
    pending_.dropped = 0;
    pending_.wake_requested = false;
    if (directory_fd_ >= 0) {
        ::close(directory_fd_);
        directory_fd_ = open_directory(directory_);
    }
    pending_mutex_.unlock();
    file_mutex_.unlock();
}

void FileSink::restart_writer_after_fork() {
    bool restart;
    {
        std::lock_guard lock(pending_mutex_);
        restart = writer_stopped_for_fork_;
        writer_stopped_for_fork_ = false;
    }
    if (restart) start_writer(writer_interval_);
}

void FileSink::write_out() {
    std::lock_guard file_lock(file_mutex_);
    std::string count_reported;
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_.text.size() == 0) {
            pending_.wake_requested = false;
            return;
        }
        // Taken whole, so that what a later write-out takes comes after it.
        std::swap(batch_, pending_.text);
        std::swap(batch_ends_, pending_.ends);
        pending_.in_flight = batch_.size();
        pending_.wake_requested = false;
        count_reported.swap(pending_.dropped_report);
    }
    write_batch();
    batch_.clear();
    batch_ends_.clear();
    {
        std::lock_guard lock(pending_mutex_);
        pending_.in_flight = 0;
    }
    if (!count_reported.empty()) resolve(Fault::keep_up, count_reported);
}

// What cannot be written now is dropped: a fault never makes pending text pile up.
void FileSink::write_batch() {
    if (fd_ < 0 && (Clock::now() < next_open_attempt_ || !reopen())) return;

    DirectoryLock lock(directory_fd_);
    off_t size = 0;
    if (!path_names_open_file(size)) {
        // Rotated away by another process, deleted or replaced: follow the path.
        if (!reopen() || !path_names_open_file(size)) return;
    }
    if (lock.timed_out()) {
        report(Fault::lock, "another process has held the lock of " + directory_ + " for over " +
                                std::to_string(lock_wait.count()) +
                                " ms; appending without it, rotation waits until it is released");
        append(batch_.data(), batch_.size());
        return;
    }
    resolve(Fault::lock);

    const char* data = batch_.data();
    std::size_t begin = 0;
    std::size_t record = 0;
    const std::size_t records = batch_ends_.size();
    while (record < records && fd_ >= 0) {
        // The longest run of whole records that stays within the cap.
        std::size_t end = begin;
        while (record < records &&
               static_cast<std::size_t>(size) + (batch_ends_[record] - begin) <= max_size_) {
            end = batch_ends_[record++];
        }
        if (end == begin) {
            if (size > 0 && Clock::now() >= next_rotate_attempt_ && rotate()) {
                size = 0;
                continue;
            }
            if (fd_ < 0) return;  // rotated, but no new file to write to
            // An empty file takes one record of any size; while rotation
            // fails, everything goes on past the cap.
            end = size == 0 ? batch_ends_[record++] : batch_ends_[(record = records) - 1];
        }
        append(data + begin, end - begin);
        size += static_cast<off_t>(end - begin);
        begin = end;
    }
}

bool FileSink::path_names_open_file(off_t& size) {
    struct stat open_file {};
    if (!oxlet::posix::names_open_file(fd_, path_.c_str(), true, &open_file)) return false;
    size = open_file.st_size;
    return true;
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
    const auto lost = [&](int error) {
        report(Fault::write, "cannot write to " + path_ + ": " + std::strerror(error) +
                                 "; records are lost until it can");
    };
    // A write cut short (disk full, file-size limit) left part of a line: end
    // it, so that the next record starts a line of its own.
    if (torn_line_ && size > 0) {
        if (const auto written = oxlet::posix::write_all(fd_, "\n", 1); written.error) {
            lost(written.error);
            return;
        }
        torn_line_ = false;
    }
    const auto written = oxlet::posix::write_all(fd_, data, size);
    if (written.error) {
        lost(written.error);
        torn_line_ = written.bytes > 0 && data[written.bytes - 1] != '\n';
        return;
    }
    resolve(Fault::write);
}

void FileSink::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileSink::report(Fault fault, const std::string& what) {
    std::lock_guard lock(report_mutex_);
    bool& reported = faulty_[static_cast<int>(fault)];
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "[oxlet log] %s\n", what.c_str());
}

void FileSink::resolve(Fault fault, const std::string& what) {
    std::lock_guard lock(report_mutex_);
    bool& reported = faulty_[static_cast<int>(fault)];
    if (!reported) return;
    reported = false;
    static const char* const recovered[] = {"opened", "rotated", "written", "locked", "kept up with"};
    std::fprintf(stderr, "[oxlet log] %s %s again%s%s\n", path_.c_str(),
                 recovered[static_cast<int>(fault)], what.empty() ? "" : "; ", what.c_str());
}

}  // namespace logging

#include "logging/FileSink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "logging/LineFormatter.hpp"
#include "posix/Files.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

bool keeps_every_record(const spdlog::details::log_msg& msg) { return msg.level >= spdlog::level::warn; }

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

// The scheduling state of a thread of this process ('R': running or waiting
// for a core; 'S', 'D': waiting for something else); 0 when unknown.
char thread_state(const std::string& stat_path) {
    const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    const std::string_view stat(text, static_cast<std::size_t>(got));
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string_view::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

}  // namespace

FileSink::FileSink(const fs::path& directory, std::size_t max_size, std::size_t rotated_count,
                   std::size_t pending_limit)
    : file_(fs::absolute(directory).string(), max_size, rotated_count),
      journal_(file_.directory(), pending_limit),
      formatter_(std::make_unique<spdlog::pattern_formatter>()),
      keep_up_fault_(file_.path(), "kept up with") {
    batch_.text.reserve(write_out_size + 1024);
    file_.on_torn_end([this] { recover_ended_journals(); });
}

FileSink::~FileSink() {
    stop_writer();
    write_out(true);
    std::lock_guard file_lock(file_mutex_);
    std::lock_guard lock(pending_mutex_);
    journal_.remove();
}

void FileSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    std::unique_lock lock(pending_mutex_);
    const spdlog::memory_buf_t* shared = take_shared_line(msg);
    if (!shared) formatter_->format(msg, formatted);
    const spdlog::memory_buf_t& line = shared ? *shared : formatted;
    if (direct_ || Journal::footprint(line.size()) > journal_.capacity()) {
        lock.unlock();
        write_alone(line);
        return;
    }
    if (!journal_.is_open()) {
        lock.unlock();
        open_journal();
        lock.lock();
    }
    if (!make_room(lock, line.size(), keeps_every_record(msg))) {
        if (dropped_++ == 0) {
            keep_up_fault_.report("cannot keep up writing " + file_.path() +
                                  "; records below warn are dropped until it can");
        }
        return;
    }
    if (dropped_ > 0) append_dropped_count();
    journal_.append(line.data(), line.size());
    if (writer_interval_.count() > 0 && !writer_.joinable()) start_writer_locked();
    if (journal_.used() >= write_out_size && !wake_requested_) {
        wake_requested_ = true;
        if (writer_.joinable()) {
            writer_wake_.notify_one();
            return;
        }
        lock.unlock();
        write_out();
    }
}

// Waits for room while the file takes records; false: drop the record.
bool FileSink::make_room(std::unique_lock<std::mutex>& lock, std::size_t line_size, bool keep) {
    for (;;) {
        std::size_t needed = Journal::footprint(line_size);
        if (dropped_ > 0) {
            spdlog::memory_buf_t note;
            format_note(
                fmt::format("{} log records below warn were dropped: the log file could not keep up",
                            dropped_),
                note);
            needed += Journal::footprint(note.size());
        }
        if (journal_.capacity() - journal_.used() >= needed) return true;
        if (!keep && (stalled_ || write_out_stuck())) {
            stalled_ = true;
            return false;
        }
        if (keep || !writer_.joinable()) {
            lock.unlock();
            write_out();
            lock.lock();
            // A pipe without a reader takes nothing: even a warn cannot wait for it.
            if (file_waits_.load(std::memory_order_acquire) && keep) return false;
            continue;
        }
        wake_requested_ = true;
        writer_wake_.notify_one();
        space_freed_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

// Stuck: no move for over stall_bound, and not for want of a core.
bool FileSink::write_out_stuck() const {
    if (file_waits_.load(std::memory_order_acquire)) return true;
    const std::int64_t since = write_out_since_.load(std::memory_order_acquire);
    if (since == 0 || Clock::duration(now_ticks() - since) < stall_bound) return false;
    const pid_t thread = write_out_thread_.load(std::memory_order_acquire);
    if (thread_state(fmt::format("/proc/self/task/{}/stat", thread)) == 'R') return false;
    // Asleep, but maybe on the caller's own lock, which the write-out says
    // (moving `since` to 0) before it waits for it.
    return write_out_since_.load() == since;
}

// The count goes before the record that follows the drops: they happened before it.
void FileSink::append_dropped_count() {
    spdlog::memory_buf_t note;
    format_note(
        fmt::format("{} log records below warn were dropped: the log file could not keep up", dropped_),
        note);
    if (journal_.capacity() - journal_.used() < Journal::footprint(note.size())) return;
    journal_.append(note.data(), note.size());
    keep_up_fault_.resolve(fmt::format("{} records dropped", dropped_));
    dropped_ = 0;
}

void FileSink::format_note(const std::string& text, spdlog::memory_buf_t& out) {
    const spdlog::details::log_msg note(spdlog::source_loc{}, "", spdlog::level::warn, text);
    formatter_->format(note, out);
}

void FileSink::open_journal() {
    std::lock_guard file_lock(file_mutex_);
    // Before it is made: a journal left under this process's name by an ended one is written first.
    recover_ended_journals();
    std::lock_guard lock(pending_mutex_);
    journal_.open();
}

void FileSink::flush() {
    write_out();
    std::lock_guard lock(pending_mutex_);
    if (writer_.joinable()) {
        sync_requested_ = true;
        writer_wake_.notify_one();
    }
}

void FileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void FileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(pending_mutex_);
    formatter_ = std::move(formatter);
}

void FileSink::start_writer(std::chrono::milliseconds interval) {
    std::lock_guard lock(pending_mutex_);
    writer_interval_ = interval;
    start_writer_locked();
}

void FileSink::start_writer_locked() {
    if (writer_.joinable()) return;
    stop_requested_ = false;
    writer_ = std::thread(&FileSink::writer_loop, this, writer_interval_);
}

void FileSink::stop_writer() {
    {
        std::lock_guard lock(pending_mutex_);
        writer_interval_ = std::chrono::milliseconds(0);
    }
    join_writer();
}

void FileSink::join_writer() {
    std::thread writer;
    {
        std::lock_guard lock(pending_mutex_);
        if (!writer_.joinable()) return;
        stop_requested_ = true;
        writer_wake_.notify_one();
        writer = std::move(writer_);
    }
    writer.join();
}

void FileSink::writer_loop(std::chrono::milliseconds interval) {
    auto next_write = Clock::now() + interval;
    auto next_check = Clock::now() + check_interval;
    std::unique_lock lock(pending_mutex_);
    while (!stop_requested_) {
        writer_wake_.wait_until(lock, std::min(next_write, next_check),
                                [&] { return stop_requested_ || wake_requested_ || sync_requested_; });
        if (stop_requested_) break;
        const bool woken = std::exchange(wake_requested_, false);
        const bool sync = std::exchange(sync_requested_, false);
        lock.unlock();
        const auto now = Clock::now();
        if (woken || now >= next_write) {
            write_out();
            next_write = now + interval;
        }
        sync_file(sync);
        if (now >= next_check) {
            next_check = now + check_interval;
            bool moved;
            {
                std::lock_guard file_lock(file_mutex_);
                recover_ended_journals();
                moved = file_.moved();
            }
            // The file gone (its directory removed, say) comes back within the check.
            if (moved) {
                write_out();
                sync_file(false);
            }
            if (alone_in_process()) {
                // Nothing else will end this process: write out, clean up and let it end.
                write_out(true);
                std::lock_guard file_lock(file_mutex_);
                std::lock_guard pending_lock(pending_mutex_);
                journal_.remove();
                direct_ = true;
                writer_.detach();
                return;
            }
        }
        lock.lock();
    }
}

bool FileSink::alone_in_process() const {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    const std::string self = std::to_string(this_thread_id());
    bool alone = true;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == self) continue;
        const char state = thread_state("/proc/self/task/" + name + "/stat");
        // An ended main thread stays listed until the process ends.
        if (state != 'Z' && state != 'X') {
            alone = false;
            break;
        }
    }
    ::closedir(tasks);
    return alone;
}

void FileSink::made_directories(const std::vector<std::string>& directories) {
    std::lock_guard file_lock(file_mutex_);
    file_.owe_directories(directories);
}

void FileSink::sync_file(bool records) {
    int fd = -1;
    SyncDue due;
    {
        std::lock_guard file_lock(file_mutex_);
        due = file_.take_sync_due();
        if (!records && due.empty()) return;
        fd = file_.duplicate_descriptor();
    }
    // Data first, then the names that lead to it: a file rotated away holds
    // the records written before the rotation, the open file those after it.
    for (const int retired : due.retired) {
        ::fdatasync(retired);
        ::close(retired);
    }
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    for (const std::string& directory : due.directories) oxlet::posix::sync_directory(directory.c_str());
}

void FileSink::finish() {
    stop_writer();
    write_out(true);
    std::lock_guard file_lock(file_mutex_);
    std::lock_guard lock(pending_mutex_);
    journal_.remove();
    direct_ = true;
}

void FileSink::prepare_fork() {
    // Joined, not left running: the child would inherit a thread object without a thread.
    bool writer_running;
    {
        std::lock_guard lock(pending_mutex_);
        writer_running = writer_.joinable();
    }
    join_writer();
    // The parent's records go before its child's in the file.
    write_out();
    file_mutex_.lock();
    pending_mutex_.lock();
    writer_stopped_for_fork_ = writer_running;
}

void FileSink::after_fork_in_parent() {
    if (std::exchange(writer_stopped_for_fork_, false)) start_writer_locked();
    pending_mutex_.unlock();
    file_mutex_.unlock();
}

void FileSink::after_fork_in_child() {
    // The parent writes out what it had pending and keeps its journal to itself.
    journal_.abandon();
    file_.after_fork_in_child();
    dropped_ = 0;
    stalled_ = false;
    wake_requested_ = false;
    sync_requested_ = false;
    writer_stopped_for_fork_ = false;
    write_out_since_.store(0);
    pending_mutex_.unlock();
    file_mutex_.unlock();
}

void FileSink::write_out(bool last) {
    std::lock_guard file_lock(file_mutex_);
    write_out_locked(last);
}

void FileSink::write_out_locked(bool last) {
    // The second round writes the count of drops that no record followed yet.
    for (int round = 0; round < 2; ++round) {
        batch_.clear();
        if (journal_.take(batch_) && !write_batch(last)) return;
        std::lock_guard lock(pending_mutex_);
        if (dropped_ == 0) return;
        append_dropped_count();
    }
}

bool FileSink::write_batch(bool last) {
    write_out_thread_.store(this_thread_id(), std::memory_order_release);
    write_out_since_.store(now_ticks(), std::memory_order_release);
    const auto done = [&](std::size_t records) {
        journal_.release(batch_.records[records - 1].tag);
        // Waiting here for a logging thread that holds the lock (and may be
        // the one asking whether the write-out is stuck) is not being stuck
        // in the file.
        write_out_since_.store(0);
        {
            std::lock_guard lock(pending_mutex_);
            stalled_ = false;
            space_freed_.notify_all();
        }
        write_out_since_.store(now_ticks(), std::memory_order_release);
    };
    const auto appending = [&](std::size_t records, const AppendPlace& place) {
        journal_.mark_append(batch_.records[records - 1].tag, place);
    };
    const bool taken = file_.write(batch_, done, appending);
    write_out_since_.store(0, std::memory_order_release);
    file_waits_.store(!taken, std::memory_order_release);
    if (taken) return true;
    if (!last) {
        journal_.untake();  // they wait in the journal for a reader
        return false;
    }
    done(batch_.records.size());
    return true;
}

void FileSink::write_alone(const spdlog::memory_buf_t& line) {
    std::lock_guard file_lock(file_mutex_);
    write_out_locked();
    Batch alone;
    alone.text.append(line.data(), line.data() + line.size());
    alone.records.push_back({alone.text.size()});
    file_.write(alone, [](std::size_t) {});
}

void FileSink::recover_ended_journals() {
    Journal::recover_ended(file_.directory(), [&](Recovered& ended) {
        // The look at what its last append left in the file and the writes
        // after it, with no other process in between.
        LogFile::Hold hold(file_);
        const Batch& records = ended.records;
        const std::size_t first = file_.resume(ended.place, records, ended.appending);
        if (first == records.records.size()) return;
        Batch out;
        {
            std::lock_guard lock(pending_mutex_);
            format_note(
                fmt::format("{} log records of process {} were recovered: it ended before writing "
                            "them out",
                            records.records.size() - first, ended.pid),
                out.text);
        }
        const std::size_t note_size = out.text.size();
        out.records.push_back({note_size});
        const std::size_t begin = first == 0 ? 0 : records.records[first - 1].end;
        out.text.append(records.text.data() + begin, records.text.data() + records.text.size());
        for (std::size_t i = first; i < records.records.size(); ++i) {
            out.records.push_back({note_size + (records.records[i].end - begin)});
        }
        file_.write(out, [](std::size_t) {});
    });
}

std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size, std::size_t pending_limit) {
    return std::make_shared<FileSink>(log_directory, max_size, log_file_rotated_count, pending_limit);
}

}  // namespace logging

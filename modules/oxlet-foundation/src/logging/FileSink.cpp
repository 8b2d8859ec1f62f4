#include "logging/FileSink.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "logging/LineFormatter.hpp"
#include "posix/Files.hpp"
#include "posix/Threads.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> writer_threads_refused{false};

bool keeps_every_record(const spdlog::details::log_msg& msg) { return msg.level >= spdlog::level::warn; }

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

bool older_than_stall_bound(std::int64_t since) {
    return Clock::duration(now_ticks() - since) >= FileSink::stall_bound;
}

// Marks a phase of the writer's work for the stall test: since when, on which thread.
class Phase {
public:
    Phase(std::atomic<std::int64_t>& since, std::atomic<pid_t>& thread) : since_(since) {
        thread.store(oxlet::posix::this_thread_id(), std::memory_order_release);
        since_.store(now_ticks(), std::memory_order_release);
    }
    ~Phase() { since_.store(0, std::memory_order_release); }
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

private:
    std::atomic<std::int64_t>& since_;
};

}  // namespace

void FileSink::refuse_writer_threads(bool refuse) { writer_threads_refused.store(refuse); }

FileSink::FileSink(const fs::path& directory, std::size_t max_size, std::size_t rotated_count,
                   std::size_t pending_limit)
    : file_(fs::absolute(directory).string(), max_size, rotated_count),
      directory_(identify(file_.directory())),
      recovery_(directory_),
      journal_(pending_limit),
      formatter_(std::make_unique<spdlog::pattern_formatter>()),
      keep_up_fault_(file_.path(), "kept up with"),
      writer_fault_(file_.path(), "has a writer thread") {
    batch_.text.reserve(write_out_size + 1024);
    recovery_.set_formatter(formatter_->clone());
}

FileSink::~FileSink() {
    try {
        finish();
    } catch (...) {  // nothing may leave a destructor; what is left stays in the journal
    }
}

void FileSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    std::unique_lock lock(pending_mutex_);
    const spdlog::memory_buf_t* shared = take_shared_line(msg);
    if (!shared) formatter_->format(msg, formatted);
    const spdlog::memory_buf_t& line = shared ? *shared : formatted;
    Ring& ring = journal_.ring();
    if (direct_ || (journal_.is_open() && Ring::footprint(line.size()) > ring.capacity())) {
        lock.unlock();
        if (!write_alone(line)) count_dropped();
        return;
    }
    if (!journal_.is_open()) {
        lock.unlock();
        open_journal();
        lock.lock();
        if (!journal_.is_open() || Ring::footprint(line.size()) > ring.capacity()) {
            lock.unlock();
            if (!write_alone(line)) count_dropped();
            return;
        }
    }
    if (!make_room(lock, line.size(), keeps_every_record(msg))) {
        if (dropped_++ == 0) {
            keep_up_fault_.report("cannot keep up writing " + file_.path() +
                                  "; records below warn are dropped until it can");
        }
        return;
    }
    if (dropped_ > 0) append_dropped_count();
    ring.append(line.data(), line.size());
    if (writer_interval_.count() > 0 && !writer_.joinable() && Clock::now() >= next_writer_attempt_) {
        start_writer_locked();
    }
    if (ring.used() >= write_out_size && !requests_.wake) {
        requests_.wake = true;
        if (writer_.joinable()) {
            writer_wake_.notify_one();
            return;
        }
        lock.unlock();
        write_out();
    }
}

void FileSink::count_dropped() {
    std::lock_guard lock(pending_mutex_);
    if (dropped_++ == 0) {
        keep_up_fault_.report("cannot keep up writing " + file_.path() +
                              "; records below warn are dropped until it can");
    }
}

// Waits for room while the file takes records; false: drop the record.
bool FileSink::make_room(std::unique_lock<std::mutex>& lock, std::size_t line_size, bool keep) {
    Ring& ring = journal_.ring();
    for (;;) {
        std::size_t needed = Ring::footprint(line_size);
        if (dropped_ > 0) {
            spdlog::memory_buf_t note;
            format_note(
                fmt::format("{} log records below warn were dropped: the log file could not keep up",
                            dropped_),
                note);
            needed += Ring::footprint(note.size());
        }
        if (ring.capacity() - ring.used() >= needed) return true;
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
        requests_.wake = true;
        writer_wake_.notify_one();
        space_freed_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

// Stuck: a phase of the writer's work (a write-out, a sync) has not moved
// for over stall_bound, and not for want of a core nor while the holder of
// the directory lock it waits for makes progress.
bool FileSink::write_out_stuck() const {
    if (file_waits_.load(std::memory_order_acquire)) return true;
    const auto stuck = [&](const std::atomic<std::int64_t>& since_of,
                           const std::atomic<pid_t>& thread_of) {
        const std::int64_t since = since_of.load(std::memory_order_acquire);
        if (since == 0 || !older_than_stall_bound(since)) return false;
        const std::int64_t progress = file_.lock_progress();
        if (progress != 0 && !older_than_stall_bound(progress)) return false;
        if (oxlet::posix::thread_state(thread_of.load(std::memory_order_acquire)) == 'R') return false;
        // Asleep, but maybe on the caller's own lock, which the write-out says
        // (moving `since` to 0) before it waits for it.
        return since_of.load() == since;
    };
    return stuck(write_out_since_, write_out_thread_) || stuck(writer_wait_since_, writer_wait_thread_);
}

// The count goes before the record that follows the drops: they happened before it.
void FileSink::append_dropped_count() {
    spdlog::memory_buf_t note;
    format_note(
        fmt::format("{} log records below warn were dropped: the log file could not keep up", dropped_),
        note);
    Ring& ring = journal_.ring();
    if (!journal_.is_open() || ring.capacity() - ring.used() < Ring::footprint(note.size())) return;
    ring.append(note.data(), note.size());
    keep_up_fault_.resolve(fmt::format("{} records dropped", dropped_));
    dropped_ = 0;
}

void FileSink::format_note(const std::string& text, spdlog::memory_buf_t& out) {
    const spdlog::details::log_msg note(spdlog::source_loc{}, "", spdlog::level::warn, text);
    formatter_->format(note, out);
}

void FileSink::open_journal() {
    bool writer_wanted;
    {
        std::lock_guard lock(pending_mutex_);
        writer_wanted = writer_interval_.count() > 0;
    }
    // Without a writer, the first record recovers before it is made;
    // a writer recovers on its own.
    if (!writer_wanted) recover_all(false);
    std::lock_guard file_lock(file_mutex_);
    std::lock_guard lock(pending_mutex_);
    journal_.open(directory_);
}

void FileSink::flush() {
    write_out();
    std::lock_guard lock(pending_mutex_);
    if (writer_.joinable()) {
        requests_.sync = true;
        writer_wake_.notify_one();
    }
}

void FileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void FileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::unique_ptr<spdlog::formatter> for_recovery = formatter->clone();
    {
        std::lock_guard recovery_lock(recovery_mutex_);
        recovery_.set_formatter(std::move(for_recovery));
    }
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
    requests_ = {};
    try {
        if (writer_threads_refused.load()) throw std::system_error(EAGAIN, std::generic_category());
        writer_ = std::thread(&FileSink::writer_loop, this, writer_interval_);
        writer_fault_.resolve();
    } catch (const std::exception& error) {
        next_writer_attempt_ = Clock::now() + retry_interval;
        writer_fault_.report("cannot start the writer thread of " + file_.path() + ": " + error.what() +
                             "; records are written on the logging threads until one starts");
    }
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
        requests_.stop = true;
        writer_wake_.notify_one();
        writer = std::move(writer_);
    }
    writer.join();
}

void FileSink::writer_loop(std::chrono::milliseconds interval) {
    auto next_write = Clock::now() + interval;
    auto next_check = Clock::now() + check_interval;
    bool write_due = false;
    bool sync_due = false;
    bool reported = false;
    {
        std::lock_guard recovery_lock(recovery_mutex_);
        std::lock_guard file_lock(file_mutex_);
        recovery_.again(directory_);
    }
    std::unique_lock lock(pending_mutex_);
    while (!requests_.stop) {
        bool recovering;
        {
            // A pass under way goes on at once; a writer with nothing to do sleeps.
            lock.unlock();
            std::lock_guard recovery_lock(recovery_mutex_);
            recovering = recovery_.pending();
            lock.lock();
        }
        const auto until = recovering ? Clock::now() : std::min(next_write, next_check);
        writer_wake_.wait_until(lock, until,
                                [&] { return requests_.stop || requests_.wake || requests_.sync; });
        if (requests_.stop) break;
        const Requests asked = std::exchange(requests_, {});
        lock.unlock();
        try {
            const auto now = Clock::now();
            write_due = write_due || asked.wake || now >= next_write;
            sync_due = sync_due || asked.sync;
            // One dead journal's records go out together, before the writer's own next ones.
            const bool busy = recover_step();
            if (write_due && !busy) {
                write_out();
                write_due = false;
                next_write = now + interval;
            }
            sync_file(std::exchange(sync_due, false));
            if (now >= next_check) {
                next_check = now + check_interval;
                bool moved;
                {
                    std::lock_guard file_lock(file_mutex_);
                    moved = file_.moved();
                }
                {
                    std::lock_guard recovery_lock(recovery_mutex_);
                    std::lock_guard file_lock(file_mutex_);
                    recovery_.again(directory_);
                }
                // The file gone (its directory removed, say) comes back within the check.
                if (moved) {
                    write_out();
                    sync_file(false);
                }
                if (oxlet::posix::alone_in_process()) {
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
            reported = false;
        } catch (const std::exception& error) {
            // The records stay in the journal; the next round tries again.
            if (!reported) {
                reported = true;
                std::fprintf(stderr, "[oxlet log] the writer of %s failed: %s; trying again\n",
                             file_.path().c_str(), error.what());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lock.lock();
    }
}

bool FileSink::recover_step() {
    std::lock_guard recovery_lock(recovery_mutex_);
    {
        const Phase phase(writer_wait_since_, writer_wait_thread_);
        if (!recovery_.find()) return false;
    }
    std::lock_guard file_lock(file_mutex_);
    const Phase phase(write_out_since_, write_out_thread_);
    const LogFile::Hold hold(file_);
    return recovery_.step(file_, hold) == Recovery::Step::more;
}

void FileSink::recover_all(bool file_locked) {
    std::unique_lock recovery_lock(recovery_mutex_, std::defer_lock);
    if (file_locked) {
        // The writer may be in a pass right now: it finishes the line.
        if (!recovery_lock.try_lock()) return;
    } else {
        recovery_lock.lock();
    }
    {
        std::unique_lock file_lock(file_mutex_, std::defer_lock);
        if (!file_locked) file_lock.lock();
        recovery_.again(directory_);
    }
    while (recovery_.find()) {
        std::unique_lock file_lock(file_mutex_, std::defer_lock);
        if (!file_locked) file_lock.lock();
        const LogFile::Hold hold(file_);
        if (recovery_.step(file_, hold) == Recovery::Step::waits) return;
    }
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
    // A sync the disk stalls is a stalled write: the logging threads do not wait behind it.
    const Phase phase(writer_wait_since_, writer_wait_thread_);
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
    recover_all(false);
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
    try {
        join_writer();
        // The parent's records go before its child's in the file.
        write_out();
    } catch (...) {  // what is not written out stays in the journal, the parent's
    }
    recovery_mutex_.lock();
    file_mutex_.lock();
    pending_mutex_.lock();
    writer_stopped_for_fork_ = writer_running;
}

void FileSink::after_fork_in_parent() {
    if (std::exchange(writer_stopped_for_fork_, false)) start_writer_locked();
    pending_mutex_.unlock();
    file_mutex_.unlock();
    recovery_mutex_.unlock();
}

void FileSink::after_fork_in_child() {
    // The parent writes out what it had pending and keeps its journal to itself.
    journal_.abandon();
    recovery_.abandon();
    file_.after_fork_in_child();
    dropped_ = 0;
    stalled_ = false;
    requests_ = {};
    writer_stopped_for_fork_ = false;
    write_out_since_.store(0);
    writer_wait_since_.store(0);
    pending_mutex_.unlock();
    file_mutex_.unlock();
    recovery_mutex_.unlock();
}

void FileSink::write_out(bool last) {
    std::lock_guard file_lock(file_mutex_);
    write_out_locked(last);
}

void FileSink::write_out_locked(bool last) {
    // The second round writes the count of drops that no record followed yet.
    for (int round = 0; round < 2; ++round) {
        batch_.clear();
        if (journal_.is_open() && journal_.ring().take(batch_) && !write_batch(last)) return;
        note_directory_made();
        std::lock_guard lock(pending_mutex_);
        if (dropped_ == 0) return;
        append_dropped_count();
    }
}

// The log directory was made again: the journal names the new one.
void FileSink::note_directory_made() {
    if (!file_.take_directory_made()) return;
    directory_ = identify(file_.directory());
    std::lock_guard lock(pending_mutex_);
    journal_.belongs_to(directory_);
}

bool FileSink::write_batch(bool last) {
    Ring& ring = journal_.ring();
    const Phase phase(write_out_since_, write_out_thread_);
    const auto released = [&](std::size_t records) {
        ring.release(batch_.records[records - 1].tag);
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
    bool recovered = false;
    std::size_t first = 0;
    const std::size_t count = batch_.records.size();
    while (first < count) {
        bool recover_first = false;
        {
            const LogFile::Hold hold(file_);
            if (hold.state() == LogFile::State::waits) {
                file_waits_.store(true, std::memory_order_release);
                if (!last) {
                    ring.untake();  // they wait in the journal for a reader
                    return false;
                }
                break;
            }
            file_waits_.store(false, std::memory_order_release);
            // What cannot be written now is dropped: a fault never makes pending text pile up.
            if (hold.state() == LogFile::State::closed) break;
            if (file_.torn() && !recovered) {
                // A dead process's append cut short: its journal first, while the line may be finished.
                recovered = recover_first = true;
            } else {
                if (file_.torn()) file_.end_torn_line();
                const LogFile::Append append = file_.next_append(batch_, first);
                if (hold.locked()) ring.mark_append(batch_.records[append.end - 1].tag, append.place);
                file_.append(batch_, first, append.end);
                first = append.end;
            }
        }
        if (recover_first) {
            recover_all(true);
        } else {
            released(first);
        }
    }
    if (first < count) released(count);
    return true;
}

bool FileSink::write_alone(const spdlog::memory_buf_t& line) {
    std::lock_guard file_lock(file_mutex_);
    write_out_locked();
    Batch alone;
    alone.text.append(line.data(), line.data() + line.size());
    alone.records.push_back({alone.text.size()});
    const LogFile::Hold hold(file_);
    if (hold.state() != LogFile::State::ready) return false;
    if (file_.torn()) file_.end_torn_line();
    const LogFile::Append append = file_.next_append(alone, 0);
    return file_.append(alone, 0, append.end).whole;
}

std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size, std::size_t pending_limit) {
    return std::make_shared<FileSink>(log_directory, max_size, log_file_rotated_count, pending_limit);
}

}  // namespace logging

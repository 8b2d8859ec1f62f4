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

bool keeps_every_record(const spdlog::details::log_msg& msg) { return msg.level >= spdlog::level::warn; }

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

bool older_than_stall_bound(std::int64_t since) {
    return Clock::duration(now_ticks() - since) >= FileSink::stall_bound;
}

}  // namespace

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
    {
        std::lock_guard lock(pending_mutex_);
        if (writer_.joinable()) {
            requests_.sync = true;
            writer_wake_.notify_one();
            return;
        }
    }
    // No writer to make it durable: the thread that wrote it out does.
    sync_file(true);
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

void FileSink::finish() {
    stop_writer();
    recover_all(false);
    write_out(true);
    std::lock_guard file_lock(file_mutex_);
    std::lock_guard lock(pending_mutex_);
    journal_.remove();
    direct_ = true;
}

void FileSink::write_out(bool last) {
    file_waiters_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard file_lock(file_mutex_);
    file_waiters_.fetch_sub(1, std::memory_order_acq_rel);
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
            // A dead process's append cut short: its journal first, while the
            // line may be finished. Without a writer the pass runs here; the
            // writer lets its records wait for a pass in steps; a logging
            // thread, which a whole pass would hold up, ends the line.
            const pid_t writer = writer_thread_.load(std::memory_order_acquire);
            if (!file_.torn()) {
                torn_waits_for_pass_ = torn_pass_asked_ = false;
            } else if (writer == 0 && !recovered) {
                recovered = recover_first = true;
            } else if (writer == oxlet::posix::this_thread_id() && !last && !torn_waits_for_pass_) {
                torn_waits_for_pass_ = true;
                ring.untake();
                return false;
            } else {
                file_.end_torn_line();
                torn_waits_for_pass_ = torn_pass_asked_ = false;
            }
            if (!recover_first) {
                const LogFile::Append append = file_.next_append(batch_, first);
                if (hold.locked()) ring.mark_append(batch_.records[append.end - 1].tag, append.place);
                const LogFile::Appended appended = file_.append(batch_, first, append.end);
                // Nothing of it taken by a reader that went away: it waits for the next one.
                if (appended.reader_gone && appended.bytes == 0 && !last) {
                    file_waits_.store(true, std::memory_order_release);
                    ring.untake();
                    return false;
                }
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

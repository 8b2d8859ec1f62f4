// The file sink's writer thread: its loop and requests, its start and stop,
// the recovery steps it drives, the syncs, and the sink's steps around fork().
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "logging/FileSink.hpp"
#include "posix/Files.hpp"
#include "posix/Threads.hpp"

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> writer_threads_refused{false};

}  // namespace

void FileSink::refuse_writer_threads(bool refuse) { writer_threads_refused.store(refuse); }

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
    syncer_.stop();
}

void FileSink::writer_loop(std::chrono::milliseconds interval) {
    auto next_write = Clock::now() + interval;
    auto next_check = Clock::now() + check_interval;
    bool write_due = false;
    bool sync_due = false;
    bool reported = false;
    writer_thread_.store(oxlet::posix::this_thread_id(), std::memory_order_release);
    // Without a thread of its own (none to be had) the writer syncs itself.
    syncer_.start();
    try {
        std::lock_guard recovery_lock(recovery_mutex_);
        std::lock_guard file_lock(file_mutex_);
        recovery_.again(directory_);
    } catch (...) {  // the check a second later tries again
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
            // A flush's sync first: a recovery step may take a while.
            sync_file(std::exchange(sync_due, false));
            // One dead journal's records go out together, before the writer's own next ones.
            const bool busy = recover_step();
            if (write_due && !busy && !held_for_torn_line()) {
                write_out();
                write_due = false;
                next_write = now + interval;
            }
            // What the write-out owes (a rotation, a reopen).
            sync_file(false);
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
                if (oxlet::posix::alone_in_process(syncer_.thread_id())) {
                    // Nothing else will end this process: write out, clean up and let it end.
                    syncer_.stop();
                    write_out(true);
                    std::lock_guard file_lock(file_mutex_);
                    std::lock_guard pending_lock(pending_mutex_);
                    journal_.remove();
                    direct_ = true;
                    writer_thread_.store(0, std::memory_order_release);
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
    writer_thread_.store(0, std::memory_order_release);
}

// Between two steps of a pass, the directory lock stays free for one poll
// of a process waiting for it, and this process's flushes go first: a pass
// is many steps, each of which takes the locks again at once.
void FileSink::give_way(Clock::time_point& last_step) {
    while (file_waiters_.load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto free_until = last_step + LogFile::progress_poll;
    if (Clock::now() < free_until) std::this_thread::sleep_until(free_until);
}

bool FileSink::recover_step() {
    give_way(last_recovery_step_);
    std::lock_guard recovery_lock(recovery_mutex_);
    {
        const Phase phase(writer_wait_since_, writer_wait_thread_);
        if (!recovery_.find()) return false;
    }
    std::lock_guard file_lock(file_mutex_);
    const Phase phase(write_out_since_, write_out_thread_);
    const LogFile::Hold hold(file_);
    const bool more = recovery_.step(file_, hold) == Recovery::Step::more;
    last_recovery_step_ = Clock::now();
    return more;
}

bool FileSink::held_for_torn_line() {
    std::lock_guard recovery_lock(recovery_mutex_);
    std::lock_guard file_lock(file_mutex_);
    if (!torn_waits_for_pass_) return false;
    if (!std::exchange(torn_pass_asked_, true)) recovery_.again(directory_);
    return recovery_.pending();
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
    auto last_step = Clock::time_point{};
    while (recovery_.find()) {
        if (!file_locked) give_way(last_step);
        std::unique_lock file_lock(file_mutex_, std::defer_lock);
        if (!file_locked) file_lock.lock();
        const LogFile::Hold hold(file_);
        if (recovery_.step(file_, hold) == Recovery::Step::waits) return;
        last_step = Clock::now();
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
    if (syncer_.hand(due, fd)) return;
    // On the writer itself, a sync the disk stalls is a stalled write: the
    // logging threads do not wait behind it.
    const Phase phase(writer_wait_since_, writer_wait_thread_);
    Syncer::sync_now(due, fd);
}

void FileSink::prepare_fork() {
    // Joined, not left running: the child would inherit a thread object without a thread.
    bool writer_running;
    {
        std::lock_guard lock(pending_mutex_);
        writer_running = writer_.joinable();
        // No log call may start a writer until the fork is over.
        writer_interval_for_fork_ = std::exchange(writer_interval_, std::chrono::milliseconds(0));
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
    writer_interval_ = writer_interval_for_fork_;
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
    writer_interval_ = writer_interval_for_fork_;
    write_out_since_.store(0);
    writer_wait_since_.store(0);
    // Threads of the parent that waited for the file are not in the child.
    file_waiters_.store(0);
    writer_thread_.store(0);
    pending_mutex_.unlock();
    file_mutex_.unlock();
    recovery_mutex_.unlock();
}

}  // namespace logging

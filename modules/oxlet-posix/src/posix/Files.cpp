/*
 * Takes file locks with a time limit and wraps the read, write and sync calls that may stop short
 * or be interrupted. A lock is tried once without blocking; after that the caller either polls
 * with growing pauses or leaves a detached thread blocked in the kernel's queue and waits for its
 * answer through a shared QueuedWait. Reported progress restarts the time limit in both cases. The
 * I/O helpers return the bytes done next to the error, so a partial result is not lost.
 */
#include "posix/Files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace oxlet::posix {

namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking attempt, EINTR retried: nothing while another open file
// holds the lock.
std::optional<LockOutcome> try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        return LockOutcome{LockResult::failed, errno};
    }
    return LockOutcome{LockResult::locked};
}

// Polls for the lock until `timeout` passes without progress (lock_queued's
// contract, without a thread).
LockOutcome poll_for_lock(int fd, std::chrono::milliseconds timeout,
                          const std::function<bool()>& progressed,
                          std::chrono::milliseconds ask_every = progress_poll) {
    auto deadline = Clock::now() + timeout;
    auto next_question = Clock::now() + ask_every;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (const std::optional<LockOutcome> attempt = try_lock(fd)) return *attempt;
        auto now = Clock::now();
        // Asked before the deadline is checked, so progress reported at the last moment still
        // extends the wait. The clock is read again afterwards because the callback may take long,
        // and the next question is counted from its end.
        if (progressed && now >= next_question) {
            if (progressed()) deadline = Clock::now() + timeout;
            now = Clock::now();
            next_question = now + ask_every;
        }
        if (now >= deadline) return {LockResult::timed_out};
        // The sleep is cut to whichever comes first, the deadline or the next question. Uncut
        // pauses run 500, 1000, 2000, 4000, then 5000 microseconds.
        std::this_thread::sleep_for(std::min<Clock::duration>(
            {pause, deadline - now, progressed ? next_question - now : pause}));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

// Whether a thread of this process is blocked in the kernel's queue for a
// lock: one that timed out stays there until its holder lets go, and each
// further one would add a thread and a descriptor.
std::atomic<bool> waiter_queued{false};

// Shared by a queued wait and the thread that blocks for it.
struct QueuedWait {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool abandoned = false;
    LockOutcome outcome{LockResult::failed};
};

// A blocking flock takes no time limit, so it runs on its own thread while the caller waits on the
// condition variable. The shared pointer keeps the state alive after a caller that timed out has
// returned.
void block_for_lock(const std::shared_ptr<QueuedWait>& wait, int duplicate) {
    int result;
    do {
        result = ::flock(duplicate, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    const int error = result == 0 ? 0 : errno;
    // Grant and timeout are decided under the same mutex: either the waiter has already given up,
    // or it will find this outcome.
    std::lock_guard lock(wait->mutex);
    if (wait->abandoned) {
        // Nobody wants it any more: hand it straight on.
        if (result == 0) ::flock(duplicate, LOCK_UN);
    } else {
        wait->outcome =
            result == 0 ? LockOutcome{LockResult::locked} : LockOutcome{LockResult::failed, error};
        wait->done = true;
        wait->done_signal.notify_one();
    }
    ::close(duplicate);
    // Cleared only after the duplicate is closed, so the next queued wait does not add a second
    // descriptor.
    waiter_queued.store(false);
}

}  // namespace

LockOutcome lock_polling(int fd, std::chrono::milliseconds timeout,
                         const std::function<bool()>& progressed, std::chrono::milliseconds ask_every) {
    return poll_for_lock(fd, timeout, progressed, ask_every);
}

LockOutcome lock_queued(int fd, std::chrono::milliseconds timeout,
                        const std::function<bool()>& progressed) {
    if (const std::optional<LockOutcome> attempt = try_lock(fd)) return *attempt;
    // One queued waiter per process: beside it, poll.
    if (waiter_queued.exchange(true)) return poll_for_lock(fd, timeout, progressed);

    // A duplicate shares the open file, so the lock it gets is fd's.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        waiter_queued.store(false);
        return {LockResult::failed, errno};
    }
    auto wait = std::make_shared<QueuedWait>();
    try {
        std::thread(block_for_lock, wait, duplicate).detach();
    } catch (const std::system_error& error) {
        ::close(duplicate);
        waiter_queued.store(false);
        return {LockResult::failed, error.code().value()};
    }
    std::unique_lock lock(wait->mutex);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Without a callback one wait lasts until the deadline; with one, the wait is sliced so
        // that the question is put every progress_poll.
        const auto slice =
            progressed ? std::min<Clock::time_point>(deadline, Clock::now() + progress_poll) : deadline;
        if (wait->done_signal.wait_until(lock, slice, [&] { return wait->done; })) return wait->outcome;
        if (progressed) {
            // The callback runs without the mutex so that the blocked thread can deliver its
            // outcome meanwhile.
            lock.unlock();
            const bool moved_on = progressed();
            lock.lock();
            // The lock may have been granted during the callback; without this check a deadline
            // that has passed would report a timeout for a lock already held.
            if (wait->done) return wait->outcome;
            if (moved_on) deadline = Clock::now() + timeout;
        }
        if (Clock::now() >= deadline) {
            wait->abandoned = true;
            return {LockResult::timed_out};
        }
    }
}

// Compares device and inode together, since an inode number is unique only within its device. With
// follow_links false a symbolic link at the path is compared itself, not its target. open_file is
// filled in only when the answer is true.
bool names_open_file(int fd, const char* path, bool follow_links, struct stat* open_file) {
    struct stat opened {};
    struct stat named {};
    if (fd < 0 || ::fstat(fd, &opened) != 0) return false;
    if ((follow_links ? ::stat(path, &named) : ::lstat(path, &named)) != 0) return false;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
    if (open_file) *open_file = opened;
    return true;
}

// Continues after a short write from where it stopped. If 60 of 100 bytes go out and the next
// write fails with ENOSPC, the result is 60 and ENOSPC.
Written write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return {done, errno};
        }
        done += static_cast<std::size_t>(written);
    }
    return {done, 0};
}

ReadAt read_at(int fd, char* out, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {done, errno};
        // End of file is no error: the caller sees it as fewer bytes than asked for, with error 0.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return {done, 0};
}

ReadAll read_all(int fd, std::size_t bound, off_t offset) {
    ReadAll read;
    std::size_t done = 0;
    // One byte past the bound tells a longer file from one of exactly `bound` bytes.
    const std::size_t want = bound == SIZE_MAX ? bound : bound + 1;
    while (done < want) {
        // Each chunk matches what was read so far, at least 64 KiB: 64, 64, 128, 256 KiB. The
        // buffer thus grows with the file's content, not with a large bound.
        const std::size_t chunk = std::min(want - done, std::max<std::size_t>(65536, done));
        read.bytes.resize(done + chunk);
        const ReadAt got =
            read_at(fd, read.bytes.data() + done, chunk, offset + static_cast<off_t>(done));
        done += got.bytes;
        read.error = got.error;
        if (got.error != 0 || got.bytes < chunk) break;
    }
    // With a bound of 10 and 12 bytes to read, 11 are read, over_bound is set and the result is
    // cut to 10.
    read.over_bound = done > bound;
    read.bytes.resize(std::min(done, bound));
    return read;
}

// The flag tells a directory that could not be opened (false) from one whose fsync was attempted
// (true), whether or not that succeeded.
DirectorySynced sync_directory(const char* path) {
    const Descriptor directory(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return {errno, false};
    return {::fsync(directory.get()) == 0 ? 0 : errno, true};
}

}  // namespace oxlet::posix

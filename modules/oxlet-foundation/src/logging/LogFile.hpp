#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "logging/Batch.hpp"

// The log file itself: `directory`/oxlet.log, rotated to oxlet.1.log (newest)
// .. oxlet.N.log before a write that would take it past its maximum size. It
// appends one batch at a time and decides nothing about when, or what a
// caller records of its progress: the file sink (FileSink.hpp) and the
// recovery of ended processes' journals (Recovery.hpp) drive the appends one
// by one (a Hold, next_append, append) and record each in their journal.
//
// Several processes may append to the same file: every write goes out as
// whole lines in appends on a descriptor opened with O_APPEND, under an
// advisory lock (flock) on the log directory, so no line is torn and the size
// cap holds within one record. The lock is waited for as long as its holder
// makes progress (its appends land, or it runs); one that another process
// keeps for longer than `lock_wait` without progress (a stopped or stuck
// process) is not waited for: the lines are appended without it, and the
// size check and rotation wait for a write that gets it, so the cap may be
// passed meanwhile. A process whose file was rotated away, deleted or
// replaced reopens the path before its next write.
//
// A process that dies in the middle of an append leaves the file ending in
// part of a line. Under the lock, a Hold finds it so (torn()); the caller
// may finish it in place (resume) and otherwise has it ended with a line
// break (end_torn_line), so that no record is glued to it.
//
// A power cut keeps a file's data as of its last fdatasync and a directory's
// names as of its last fsync of that directory. A rotation, a reopen and the
// making of the file or its directories change names, and a file rotated
// away may hold records not yet synced: each such event leaves what it owes
// the disk in a SyncDue, once, which the file sink's writer takes and syncs
// off the lock (no sync ever runs on the thread that writes).
//
// File-system faults never throw after construction: a failed rename keeps
// appending to the current file and retries the rotation later; a file that
// cannot be opened (also a directory removed under it, which is made again,
// or a path that names neither a regular file nor a pipe with a reader) is
// State::closed until it can, retried at most once per `retry_interval`. The
// open never blocks: a pipe without a reader is State::waits, retried at
// every Hold. Each fault is reported once on stderr, and so is its end.
//
// Not thread-safe: the file sink calls it under one lock.
namespace logging {

// One kind of fault, reported once on stderr when it starts and once when it ends.
class Fault {
public:
    // `again` ends the sentence "<path> <again> again" that reports the end.
    Fault(const std::string& path, const char* again) : path_(path), again_(again) {}
    void report(const std::string& what);
    void resolve(const std::string& what = "");

private:
    std::mutex mutex_;
    const std::string& path_;
    const char* again_;
    bool reported_ = false;
};

// What the log's own changes of names and files still owe the disk.
struct SyncDue {
    std::vector<int> retired;              // rotated away or replaced, still open: fdatasync, then close
    std::vector<std::string> directories;  // whose entries changed, deepest first: fsync

    // Most retired descriptors kept; beyond it the oldest is closed unsynced.
    static constexpr std::size_t most_retired = 8;

    bool empty() const { return retired.empty() && directories.empty(); }
    // Takes `fd` among the retired, within most_retired.
    void retire(int fd);
    // Adds `directory` unless it is owed already.
    void owe(const std::string& directory);
};

// Makes `directory` and its missing parents (as create_directories does);
// returns the directories whose entries that changed, the parent of each
// directory made, deepest first. Empty, with `error` set, when it fails.
std::vector<std::string> make_directories(const std::string& directory, std::error_code& error);

// The first of `directory` and its parent that is a symbolic link owned by
// a user other than this process's own or root (in a shared working
// directory another user could point the log anywhere), else empty.
std::string foreign_link_in(const std::string& directory);

class LogFile {
public:
    // Least time between two attempts to open the file or to rotate after a fault.
    static constexpr std::chrono::milliseconds retry_interval{1000};
    // Longest wait for the directory lock of another process that makes no
    // progress (neither its appends land nor does it run).
    static constexpr std::chrono::milliseconds lock_wait{100};
    // How often a lock wait looks at the holder's progress.
    static constexpr std::chrono::milliseconds progress_poll{1};
    // Largest single append but one record.
    static constexpr std::size_t largest_append = 64 * 1024;

    // What the file can do for the appends of one hold.
    enum class State {
        ready,   // appends go to the file
        waits,   // a pipe without a reader: nothing can be written now, records may wait for one
        closed,  // it cannot be opened now: what is appended is dropped
    };

    // The directory lock for one append (and what comes before it: the
    // size check, a rotation, a resume), so that other processes see it as
    // one step. Not held when it could not be had within lock_wait of no
    // progress: an append is then made without it, at no known place, with
    // no rotation. One at a time; the file follows its path on the way in.
    class Hold {
    public:
        explicit Hold(LogFile& file);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool locked() const { return locked_; }
        State state() const { return state_; }

    private:
        LogFile& file_;
        bool locked_ = false;
        State state_ = State::closed;
    };

    // The next append, as next_append plans it: records [first, end) of the
    // batch, going to `place` (known only under the lock).
    struct Append {
        std::size_t end = 0;
        AppendPlace place;
    };

    // How an append went.
    struct Appended {
        std::size_t bytes = 0;  // that went into the file, a line break that ends a torn line included
        bool whole = false;     // all of them: no error cut it short (and the file was open)
        bool reader_gone = false;  // a pipe's reader went away: the file is closed, and the next
                                   // Hold waits for a reader like an open that found none
    };

    // `directory` is absolute. Opens (creates) oxlet.log for appending;
    // throws spdlog::spdlog_ex when it cannot, also when the path, the
    // directory or its parent is a symbolic link owned by a user other than
    // this process's own or root (and a directory made again later is not
    // made through one).
    // A path that is a pipe without a reader or not a regular file is a
    // fault, not an error: records are dropped until it is one.
    LogFile(const std::string& directory, std::size_t max_size, std::size_t rotated_count);
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The calls below are made while a Hold of this file lives.

    // Whether the file ends in part of a line that no write of this process
    // cut short (a process died appending): the caller may resume that
    // append first, else it calls end_torn_line. False without the lock.
    bool torn() const { return foreign_torn_; }
    // The torn line at the end is to be ended by a line break before the next append.
    void end_torn_line();

    // Plans the next append of `batch` from record `first` (< its size): the
    // longest run of whole records within the size cap (rotating first when
    // even the first alone would pass it; the line break that ends a torn
    // line counts) and within one append; a single record larger than that
    // goes alone.
    Append next_append(const Batch& batch, std::size_t first);
    // Appends records [first, end) of `batch`.
    Appended append(const Batch& batch, std::size_t first, std::size_t end);

    // The first `count` records of `batch` were being appended at `place`
    // when their writer died. Returns how many of them are in the file:
    // those found whole, and the one its death cut short when that is still
    // the end of the open file, which is finished in place.
    std::size_t resume(const AppendPlace& place, const Batch& batch, std::size_t count);

    // Whether the path no longer names the open file (rotated away, removed,
    // replaced, its directory gone), or none is open: the next write reopens.
    bool moved();

    // The time (steady clock ticks) a lock wait last saw the holder make
    // progress; 0 while no wait is going on. For other threads' stall test.
    std::int64_t lock_progress() const { return lock_progress_.load(std::memory_order_acquire); }

    // A duplicate of the open file's descriptor, for a sync off the lock's
    // holder (-1 when none is open); the caller closes it.
    int duplicate_descriptor() const;

    // Hands over what the log's changes owe the disk since the last call;
    // the caller syncs it and closes the retired descriptors.
    SyncDue take_sync_due() { return std::exchange(due_, {}); }
    // Directories whose entries changed for the log (make_directories'
    // answer, when the log directory was made before the file).
    void owe_directories(const std::vector<std::string>& directories);
    // Whether the log directory was made again since the last call (its
    // journal's header is to name the new one).
    bool take_directory_made() { return std::exchange(directory_made_, false); }

    // In the child of a fork: a lock descriptor of its own (a flock held
    // through a shared descriptor would not exclude the parent).
    void after_fork_in_child();

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

private:
    using Clock = std::chrono::steady_clock;

    bool lock();
    bool follow(off_t& size);
    bool ends_torn(off_t size) const;
    bool reopen();
    bool path_names_open_file(off_t& size);
    bool rotate();
    void close_file();
    // Closes the open file, keeping its descriptor for the sync it is owed.
    void retire_file();
    void owe_directory(const std::string& directory);
    void close_directory();

    std::string directory_;
    std::string path_;                        // directory_/oxlet.log
    std::vector<std::string> rotated_paths_;  // oxlet.1.log .. oxlet.N.log
    std::size_t max_size_;

    int fd_ = -1;
    int read_fd_ = -1;  // the same file, for reading its end; -1: not a regular file, or unreadable
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    off_t size_ = 0;         // of the open file, under a Hold
    int directory_fd_ = -1;  // for the inter-process lock; -1: unlocked writes
    bool held_ = false;      // a Hold acts as the lock's holder (also with no directory to lock)
    bool flocked_ = false;   // ... and holds the flock on directory_fd_
    bool holding_ = false;   // a Hold lives
    std::atomic<std::int64_t> lock_progress_{0};
    Clock::time_point next_open_attempt_{};
    Clock::time_point next_rotate_attempt_{};
    bool torn_line_ = false;     // the file ends in part of a line, to be ended before the next append
    bool foreign_torn_ = false;  // ... that no write of this process cut short, not yet decided on
    bool no_reader_ = false;     // the last open found a pipe that nobody reads
    bool directory_made_ = false;
    SyncDue due_;

    Fault open_fault_{path_, "opened"};
    Fault rotate_fault_{path_, "rotated"};
    Fault write_fault_{path_, "written"};
    Fault lock_fault_{path_, "locked"};
};

}  // namespace logging

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "logging/Batch.hpp"

// The log file itself: `directory`/oxlet.log, rotated to oxlet.1.log (newest)
// .. oxlet.N.log before a write that would take it past its maximum size. It
// decides nothing about when to write; the file sink (FileSink.hpp) does.
//
// Several processes may append to the same file: every write goes out as
// whole lines in appends on a descriptor opened with O_APPEND, under an
// advisory lock (flock) on the log directory, so no line is torn and the size
// cap holds within one record. A lock that another process keeps for longer
// than `lock_wait` (a stopped or stuck process) is not waited for: the lines
// are appended without it, and the size check and rotation wait for a write
// that gets it, so the cap may be passed meanwhile. A process whose file was
// rotated away, deleted or replaced reopens the path before its next write.
//
// A process that dies in the middle of an append leaves the file ending in
// part of a line. The next write that finds it so, under the lock, first
// lets the torn-end handler recover the dead process's records (resume
// finishes the line in place), and ends whatever part is left with a line
// break, so that no record is glued to it.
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
// or a path that names neither a regular file nor a pipe with a reader) drops
// records until it can, retrying at most once per `retry_interval`. The open
// never blocks: a pipe without a reader is a file that cannot take records
// yet, retried at every write. Each fault is reported once on stderr, and so
// is its end.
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

    bool empty() const { return retired.empty() && directories.empty(); }
};

// Makes `directory` and its missing parents (as create_directories does);
// returns the directories whose entries that changed, the parent of each
// directory made, deepest first. Empty, with `error` set, when it fails.
std::vector<std::string> make_directories(const std::string& directory, std::error_code& error);

class LogFile {
public:
    // Most descriptors of retired files kept for a sync; beyond it the oldest is closed unsynced.
    static constexpr std::size_t most_retired = 8;

    // Least time between two attempts to open the file or to rotate after a fault.
    static constexpr std::chrono::milliseconds retry_interval{1000};
    // Longest wait for the directory lock of another process.
    static constexpr std::chrono::milliseconds lock_wait{100};
    // Largest single append but one record.
    static constexpr std::size_t largest_append = 64 * 1024;

    // Holds the directory lock across several calls, so that other
    // processes see them as one step; the calls take it themselves too (a
    // Hold inside another is free). Not held when it could not be had
    // within lock_wait.
    class Hold {
    public:
        explicit Hold(LogFile& file);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool locked() const { return !file_.lock_timed_out_; }

    private:
        LogFile& file_;
    };

    // `directory` is absolute. Opens (creates) oxlet.log for appending;
    // throws spdlog::spdlog_ex when it cannot, also when the path is a
    // symbolic link owned by a user other than this process's own or root.
    // A path that is a pipe without a reader or not a regular file is a
    // fault, not an error: records are dropped until it is one.
    LogFile(const std::string& directory, std::size_t max_size, std::size_t rotated_count);
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the batch's records in order, in appends of whole records, and
    // calls `done(n)` each time the first n records are dealt with: written,
    // or dropped because the file cannot take them now. False, with nothing
    // dealt with, while the path is a pipe without a reader: the records may
    // wait for one. Under the lock, `appending(n, place)` is called before
    // each append, which ends with the first n records: an append made
    // without the lock has no known place and is not announced.
    bool write(const Batch& batch, const std::function<void(std::size_t)>& done,
               const std::function<void(std::size_t, const AppendPlace&)>& appending = {});

    // Called under the lock when a write finds the file ending in part of a
    // line that no write of this process cut short; it may write.
    void on_torn_end(std::function<void()> handler) { torn_end_handler_ = std::move(handler); }

    // The first `count` records of `batch` were being appended at `place`
    // when their process died. Returns how many of them are in the file:
    // those found whole, and the one its death cut short when that is still
    // the end of the open file, which is finished in place.
    std::size_t resume(const AppendPlace& place, const Batch& batch, std::size_t count);

    // Whether the path no longer names the open file (rotated away, removed,
    // replaced, its directory gone), or none is open: the next write reopens.
    bool moved();

    // A duplicate of the open file's descriptor, for a sync off the lock's
    // holder (-1 when none is open); the caller closes it.
    int duplicate_descriptor() const;

    // Hands over what the log's changes owe the disk since the last call;
    // the caller syncs it and closes the retired descriptors.
    SyncDue take_sync_due() { return std::exchange(due_, {}); }
    // Directories whose entries changed for the log (make_directories'
    // answer, when the log directory was made before the file).
    void owe_directories(const std::vector<std::string>& directories);

    // In the child of a fork: a lock descriptor of its own (a flock held
    // through a shared descriptor would not exclude the parent).
    void after_fork_in_child();

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

private:
    using Clock = std::chrono::steady_clock;

    void write_locked(const Batch& batch, off_t size, bool locked,
                      const std::function<void(std::size_t)>& done,
                      const std::function<void(std::size_t, const AppendPlace&)>& appending);
    bool follow(off_t& size);
    bool ends_torn(off_t size) const;
    bool reopen();
    bool path_names_open_file(off_t& size);
    bool rotate();
    // Bytes that went into the file, a line break that ends a torn line included.
    std::size_t append(const char* data, std::size_t size);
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
    int directory_fd_ = -1;  // for the inter-process lock; -1: unlocked writes
    int held_fd_ = -1;       // the descriptor whose lock the outermost Hold took
    int hold_depth_ = 0;
    bool lock_timed_out_ = false;
    std::function<void()> torn_end_handler_;
    Clock::time_point next_open_attempt_{};
    Clock::time_point next_rotate_attempt_{};
    bool torn_line_ = false;  // the file ends in part of a line (a write cut short)
    bool no_reader_ = false;  // the last open found a pipe that nobody reads
    SyncDue due_;

    Fault open_fault_{path_, "opened"};
    Fault rotate_fault_{path_, "rotated"};
    Fault write_fault_{path_, "written"};
    Fault lock_fault_{path_, "locked"};
};

}  // namespace logging

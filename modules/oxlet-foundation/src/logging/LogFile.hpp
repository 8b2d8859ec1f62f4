#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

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

// Whole lines to append, in order.
struct Batch {
    struct Record {
        std::size_t end;        // offset in `text` just past the record's line
        std::uint64_t tag = 0;  // the caller's own mark of the record
    };
    spdlog::memory_buf_t text;
    std::vector<Record> records;

    void clear() {
        text.clear();
        records.clear();
    }
};

class LogFile {
public:
    // Least time between two attempts to open the file or to rotate after a fault.
    static constexpr std::chrono::milliseconds retry_interval{1000};
    // Longest wait for the directory lock of another process.
    static constexpr std::chrono::milliseconds lock_wait{100};
    // Largest single append but one record: bounds what a death between an
    // append and its acknowledgement can leave to be written twice.
    static constexpr std::size_t largest_append = 64 * 1024;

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
    // wait for one.
    bool write(const Batch& batch, const std::function<void(std::size_t)>& done);

    // Whether the path no longer names the open file (rotated away, removed,
    // replaced, its directory gone), or none is open: the next write reopens.
    bool moved();

    // A duplicate of the open file's descriptor, for a sync off the lock's
    // holder (-1 when none is open); the caller closes it.
    int duplicate_descriptor() const;

    // In the child of a fork: a lock descriptor of its own (a flock held
    // through a shared descriptor would not exclude the parent).
    void after_fork_in_child();

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

private:
    using Clock = std::chrono::steady_clock;

    void write_locked(const Batch& batch, off_t size, bool locked,
                      const std::function<void(std::size_t)>& done);
    bool reopen();
    bool path_names_open_file(off_t& size);
    bool rotate();
    void append(const char* data, std::size_t size);
    void close_file();

    std::string directory_;
    std::string path_;                        // directory_/oxlet.log
    std::vector<std::string> rotated_paths_;  // oxlet.1.log .. oxlet.N.log
    std::size_t max_size_;

    int fd_ = -1;
    int directory_fd_ = -1;  // for the inter-process lock; -1: unlocked writes
    Clock::time_point next_open_attempt_{};
    Clock::time_point next_rotate_attempt_{};
    bool torn_line_ = false;  // the file ends in part of a line (a write cut short)
    bool no_reader_ = false;  // the last open found a pipe that nobody reads

    Fault open_fault_{path_, "opened"};
    Fault rotate_fault_{path_, "rotated"};
    Fault write_fault_{path_, "written"};
    Fault lock_fault_{path_, "locked"};
};

}  // namespace logging

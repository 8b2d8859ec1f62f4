#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

// The log file: `directory`/oxlet.log, rotated to oxlet.1.log (newest) ..
// oxlet.N.log before a write that would take it past its maximum size.
//
// A record never waits for the file on the thread that logs it, unless it
// asks to (flush, which the core does for warn and above): it is formatted
// there and appended to a buffer in memory under a lock that no file
// operation holds. The buffer goes to the file on the sink's one writer
// thread, every `interval` and as soon as it holds `write_out_size` bytes,
// and on the caller's thread at flush(). Without a writer thread (before
// start_writer, or in a forked child until it is restarted) the logging
// thread writes out itself once `write_out_size` is reached.
//
// Memory is bounded: pending text (including what is being written) stays
// under the limit given to the constructor. A record below warn that does not
// fit is dropped and counted; the next record kept is preceded by one line
// saying how many were dropped. Records at warn and above are always kept.
//
// Several processes may append to the same file: every write-out goes out as
// whole lines in single appends on a descriptor opened with O_APPEND, under
// an advisory lock (flock) on the log directory, so no line is torn and the
// size cap holds within one record. A lock that another process keeps for
// longer than `lock_wait` (a stopped or stuck process) is not waited for:
// the whole lines are appended without it, and the size check and rotation
// wait for a write-out that gets it, so the cap may be passed meanwhile. A
// process whose file was rotated away, deleted or replaced reopens the path
// before its next write.
//
// File-system faults never throw: a failed rename keeps appending to the
// current file and retries the rotation later; a file that cannot be opened
// drops records until it can, retrying at most once per `retry_interval`.
// Each fault is reported once on stderr, and so is its end.
namespace logging {

class FileSink final : public spdlog::sinks::sink {
public:
    // Pending text beyond this many bytes is written out without waiting
    // for the interval.
    static constexpr std::size_t write_out_size = 64 * 1024;
    // The default bound of pending text: about a minute of heavy logging.
    static constexpr std::size_t default_pending_limit = 4 * 1024 * 1024;
    // Least time between two attempts to open the file or to rotate after a fault.
    static constexpr std::chrono::milliseconds retry_interval{1000};
    // Longest wait of a write-out for the directory lock of another process.
    static constexpr std::chrono::milliseconds lock_wait{100};

    // `directory` must exist; it is made absolute here, so a later change of
    // the working directory does not move the log. Opens (creates) oxlet.log
    // for appending; throws spdlog::spdlog_ex when it cannot, also when the
    // path is a symbolic link owned by a user other than this process's own
    // or root. `pending_limit` bounds the memory of records not yet written.
    FileSink(const std::filesystem::path& directory, std::size_t max_size, std::size_t rotated_count,
             std::size_t pending_limit = default_pending_limit);
    // Stops the writer and writes out what is still pending.
    ~FileSink() override;

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Formats the record (or takes the line the console's formatter made for
    // it, see SharedLineFormatter) and appends it to the pending text.
    void log(const spdlog::details::log_msg& msg) override;
    // Writes out everything pending, on the calling thread: the records are
    // handed to the kernel, after everything logged before them, when it returns.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Starts the writer thread (none runs yet) / stops and joins it.
    void start_writer(std::chrono::milliseconds interval);
    void stop_writer();

    // Fork support, for the process's fork handlers: prepare_fork stops the
    // writer, writes out what is pending and holds the sink's locks across
    // fork(); the parent gets its writer back; the child drops what the parent
    // still had pending (the parent writes it), takes a lock descriptor of its own (a flock held through
    // a shared descriptor would not exclude the parent) and has no writer
    // until restart_writer_after_fork, which only a child may call once it
    // can start threads.
    void prepare_fork();
    void after_fork_in_parent();
    void after_fork_in_child();
    void restart_writer_after_fork();

private:
    enum class Fault { open, rotate, write, lock, keep_up };
    using Clock = std::chrono::steady_clock;

    // Pending text and what the writer needs to know; pending_mutex_.
    struct Pending {
        spdlog::memory_buf_t text;      // complete lines not yet taken
        std::vector<std::size_t> ends;  // end offset of each record in text
        std::size_t in_flight = 0;      // bytes taken by a write-out in progress
        std::size_t dropped = 0;        // records dropped since the last one kept
        std::string dropped_report;     // end of the keep-up fault, once its count line is out
        bool wake_requested = false;
        bool stop_writer = false;
    };

    void writer_loop(std::chrono::milliseconds interval);
    void write_out();
    void write_batch();
    void append_dropped_count(Pending& pending);
    bool reopen();
    bool path_names_open_file(off_t& size);
    bool rotate();
    void append(const char* data, std::size_t size);
    void close_file();
    void report(Fault fault, const std::string& what);
    void resolve(Fault fault, const std::string& what = "");

    std::string directory_;
    std::string path_;                        // directory_/oxlet.log
    std::vector<std::string> rotated_paths_;  // oxlet.1.log .. oxlet.N.log
    std::size_t max_size_;
    std::size_t pending_limit_;

    // Lock order: file_mutex_, then pending_mutex_. Logging takes only the latter.
    std::mutex pending_mutex_;
    Pending pending_;
    std::unique_ptr<spdlog::formatter> formatter_;  // pending_mutex_
    std::condition_variable writer_wake_;           // pending_mutex_
    std::thread writer_;
    std::chrono::milliseconds writer_interval_{0};  // 0: no writer wanted
    bool writer_stopped_for_fork_ = false;

    std::mutex file_mutex_;
    spdlog::memory_buf_t batch_;  // taken from pending_, being written
    std::vector<std::size_t> batch_ends_;
    int fd_ = -1;
    int directory_fd_ = -1;  // for the inter-process lock; -1: unlocked writes
    Clock::time_point next_open_attempt_{};
    Clock::time_point next_rotate_attempt_{};
    bool torn_line_ = false;  // the file ends in part of a line (a write cut short)

    std::mutex report_mutex_;
    bool faulty_[5] = {};  // reported and not yet resolved
};

}  // namespace logging

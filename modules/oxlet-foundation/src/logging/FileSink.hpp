#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

// The log file: `directory`/oxlet.log, rotated to oxlet.1.log (newest) ..
// oxlet.N.log before a write that would take it past its maximum size.
//
// Several processes may append to the same file: records are buffered as
// complete lines and go out in single appends on a descriptor opened with
// O_APPEND, and every write-out (size check, rotation, append) runs under an
// advisory lock (flock) on the log directory, so no line is torn and the size
// cap holds within one record. A process whose file was rotated away, deleted
// or replaced reopens the path before its next write.
//
// File-system faults never lose a written record and never throw: a failed
// rename keeps appending to the current file and retries the rotation later;
// a file that cannot be opened drops records until it can, retrying at most
// once per `retry_interval`. Each fault is reported once on stderr.
namespace logging {

// Formats as `inner` does and keeps the line on the calling thread for a
// FileSink that reuses it (see FileSink::reuse_lines_of_first_sink), so that
// a record goes through the pattern once for both sinks. For the sink the
// logger calls first; both must lay lines out alike.
class FirstSinkFormatter final : public spdlog::formatter {
public:
    explicit FirstSinkFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::unique_ptr<spdlog::formatter> inner_;
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Pending lines beyond this many bytes are written out at once.
    static constexpr std::size_t write_out_size = 64 * 1024;
    // Least time between two attempts to open the file or to rotate after a fault.
    static constexpr std::chrono::milliseconds retry_interval{1000};

    // `directory` must exist; it is made absolute here, so a later change of
    // the working directory does not move the log. Opens (creates) oxlet.log
    // for appending; throws spdlog::spdlog_ex when it cannot, also when the
    // path is a symbolic link owned by a user other than this process's own
    // or root.
    FileSink(const std::filesystem::path& directory, std::size_t max_size, std::size_t rotated_count);
    // Writes out what is still buffered.
    ~FileSink() override;

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // From now on a record already formatted by a FirstSinkFormatter on the
    // logging thread is copied instead of formatted again.
    void reuse_lines_of_first_sink();

    // Fork support, for the process's fork handlers: prepare_fork writes out
    // the buffer and holds the sink's lock across fork(); the two others
    // release it. The child also takes a lock descriptor of its own, since a
    // flock held through a shared descriptor would not exclude the parent.
    void prepare_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    enum class Fault { open, rotate, write };
    using Clock = std::chrono::steady_clock;

    void write_out();
    bool reopen();
    bool path_names_open_file(off_t& size);
    bool rotate();
    void append(const char* data, std::size_t size);
    void close_file();
    void report(Fault fault, const std::string& what);
    void resolve(Fault fault);

    std::string directory_;
    std::string path_;                        // directory_/oxlet.log
    std::vector<std::string> rotated_paths_;  // oxlet.1.log .. oxlet.N.log
    std::size_t max_size_;
    int fd_ = -1;
    int directory_fd_ = -1;                 // for the inter-process lock; -1: unlocked writes
    spdlog::memory_buf_t pending_;          // complete lines not yet written
    std::vector<std::size_t> record_ends_;  // end offset of each record in pending_
    Clock::time_point next_open_attempt_{};
    Clock::time_point next_rotate_attempt_{};
    bool faulty_[3] = {false, false, false};  // reported and not yet resolved
    bool reuse_first_sink_lines_ = false;
    bool torn_line_ = false;  // the file ends in part of a line (a write cut short)
};

}  // namespace logging

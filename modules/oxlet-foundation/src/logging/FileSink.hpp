#pragma once

#include <sys/types.h>

#include <atomic>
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

#include "logging/Journal.hpp"
#include "logging/LogFile.hpp"

// The file sink: decides when the records reach the log file (LogFile.hpp),
// keeping them meanwhile in the process's journal, which outlives the
// process (where it lives and why: Journal.hpp).
//
// A record below warn never waits for the file on the thread that logs it:
// it is formatted there and copied into the journal under a lock that no
// file operation holds, with no system call; from then on it survives any
// death of the process and is written out by this process or, after a death,
// by the next one logging to the directory. The journal goes to the file on
// the sink's one writer thread, every `interval` and as soon as it holds
// `write_out_size` bytes, and on the caller's thread at flush(), which the
// core does for warn and above; the writer then makes the file durable
// (fdatasync) at once, never on the caller's thread, together with what the
// file's own changes of names owe the disk (SyncDue in LogFile.hpp: a file
// rotated away, the log directory after a rotation or a reopen, the parents
// of directories the log made), each once. Without a writer thread
// the logging thread writes out by itself once `write_out_size` is reached.
//
// The journal's size bounds what is pending. A record that does not fit
// waits while the file takes what is pending, also while the writer only
// waits for a core. Only while a write-out has been stuck in the file system
// or on another process's directory lock for over `stall_bound` are records
// below warn dropped, without any wait, until the writer moves again (a
// thread waiting for a core is runnable, one stuck in the file system or on a
// lock sleeps: the writer's scheduling state tells them apart); they are
// counted, and one record of its own saying how many goes to the log where
// they were (at the latest at the next write-out). Records at warn and above
// are always kept, written out on the caller's thread when they do not fit.
// A record larger than the journal is written on the caller's thread.
//
// Recovery: before this process makes its journal (at its first record) and
// then about once a second on the writer, ended processes' journals of the
// same directory are written out, each preceded by one warning record "{n} log
// records of process {pid} were recovered: it ended before writing them out",
// and removed. Each append to the file is announced in the journal first,
// so that a death during or right after one has the recovery write only what
// the file lacks: a line the death cut short is finished in place while it
// is still the file's end (LogFile::resume), and is otherwise left ended by
// a line break and written again whole.
//
// Process life and fork: the story is told once, in Core.cpp above
// prepare_fork; the fork members below are its steps, and a writer that
// finds itself the last thread of its process writes out, removes the
// journal and ends, so that it never keeps the process alive.
namespace logging {

class FileSink final : public spdlog::sinks::sink {
public:
    // Pending text beyond this many bytes is written out without waiting
    // for the interval.
    static constexpr std::size_t write_out_size = 64 * 1024;
    // The default bound of pending text (the journal's size): about a minute of heavy logging.
    static constexpr std::size_t default_pending_limit = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds retry_interval = LogFile::retry_interval;
    // How long a write-out may be stuck before records below warn are dropped.
    static constexpr std::chrono::milliseconds stall_bound{4};
    // How often the writer looks for ended processes' journals and for being the last thread.
    static constexpr std::chrono::milliseconds check_interval{1000};

    // `directory` must exist; it is made absolute here, so a later change of
    // the working directory does not move the log. Opens the log file (see
    // LogFile); throws spdlog::spdlog_ex when it cannot. `pending_limit`
    // bounds the journal.
    FileSink(const std::filesystem::path& directory, std::size_t max_size, std::size_t rotated_count,
             std::size_t pending_limit = default_pending_limit);
    // Stops the writer, writes out what is still pending and removes the journal.
    ~FileSink() override;

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Formats the record (or takes the line the console's formatter made for
    // it, see SharedLineFormatter) and copies it into the journal.
    void log(const spdlog::details::log_msg& msg) override;
    // Writes out everything pending, on the calling thread: the records are
    // handed to the kernel, after everything logged before them, when it
    // returns; the writer makes them durable soon after.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // The directories whose entries changed when the log directory was made
    // (make_directories' answer): the writer syncs them with the file.
    void made_directories(const std::vector<std::string>& directories);

    // Starts the writer thread (none runs yet) / stops and joins it for good.
    void start_writer(std::chrono::milliseconds interval);
    void stop_writer();

    // At the end of the interpreter: stops the writer, writes out, removes
    // the journal; records logged after it are written at once.
    void finish();

    // Around fork(), from the process's fork handlers: prepare_fork stops
    // the writer, writes out and holds the sink's locks; the parent gets its
    // writer back; the child lets go of the parent's journal and makes its
    // own journal and writer at its first record.
    void prepare_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    void writer_loop(std::chrono::milliseconds interval);
    void join_writer();
    void start_writer_locked();
    bool make_room(std::unique_lock<std::mutex>& lock, std::size_t line_size, bool keep);
    bool write_out_stuck() const;
    void append_dropped_count();
    void open_journal();
    // `last`: records the file cannot take yet are dropped, not kept.
    void write_out(bool last = false);
    void write_out_locked(bool last = false);
    // Writes batch_ out; false when the file took nothing and the records wait.
    bool write_batch(bool last);
    void write_alone(const spdlog::memory_buf_t& line);
    void recover_ended_journals();
    // On the writer: makes durable what the file owes (SyncDue) and, with
    // `records` (a flush asked for it), the open file's data.
    void sync_file(bool records);
    bool alone_in_process() const;
    void format_note(const std::string& text, spdlog::memory_buf_t& out);

    // Lock order: file_mutex_, then pending_mutex_. Logging takes only the latter.
    std::mutex file_mutex_;
    LogFile file_;
    Batch batch_;  // taken from the journal, being written

    std::mutex pending_mutex_;
    Journal journal_;  // appends under pending_mutex_; takes under file_mutex_; made under both
    std::unique_ptr<spdlog::formatter> formatter_;
    std::size_t dropped_ = 0;  // records dropped since the last count record
    bool stalled_ = false;     // dropping without a wait until the writer moves
    bool direct_ = false;      // finished: every record is written at once
    bool wake_requested_ = false;
    bool sync_requested_ = false;
    bool stop_requested_ = false;
    std::condition_variable writer_wake_;
    std::condition_variable space_freed_;
    std::thread writer_;
    std::chrono::milliseconds writer_interval_{0};  // 0: no writer wanted
    bool writer_stopped_for_fork_ = false;
    Fault keep_up_fault_;

    // The write-out in progress, for the logging threads' stall test: when it
    // started or last moved (0: none), and on which thread.
    std::atomic<std::int64_t> write_out_since_{0};
    std::atomic<pid_t> write_out_thread_{0};
    std::atomic<bool> file_waits_{false};  // the file took nothing at the last write-out
};

inline constexpr std::size_t log_file_max_size = 5 * 1024 * 1024;
inline constexpr std::size_t log_file_rotated_count = 3;

// Appends to `log_directory`/oxlet.log and rotates to oxlet.1.log ..
// oxlet.3.log before a write that would take it past `max_size` bytes;
// keeps at most `pending_limit` bytes of records not yet written.
std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size = log_file_max_size,
                                         std::size_t pending_limit = FileSink::default_pending_limit);

}  // namespace logging

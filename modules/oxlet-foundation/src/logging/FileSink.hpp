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

#include "logging/JournalFiles.hpp"
#include "logging/LogFile.hpp"
#include "logging/Recovery.hpp"
#include "logging/Syncer.hpp"
#include "posix/Threads.hpp"

// The file sink: decides when the records reach the log file (LogFile.hpp),
// keeping them meanwhile in the process's journal, which outlives the
// process (where it lives and why: JournalFiles.hpp).
//
// A record below warn never waits for the file on the thread that logs it:
// it is formatted there and copied into the journal's ring under a lock that
// no file operation holds, with no system call; from then on it survives any
// death of the process and is written out by this process or, after a death,
// by the next one logging to the directory. The journal goes to the file on
// the sink's one writer thread, every `interval` and as soon as it holds
// `write_out_size` bytes, and on the caller's thread at flush(), which the
// core does for warn and above; the writer then has the file made durable
// (fdatasync) at once, on a thread of its own (Syncer.hpp: never the
// caller's, nor the writer's while that thread runs, so that a stalled sync
// holds up no append), together with what the file's own changes of names
// owe the disk (SyncDue in LogFile.hpp: a file rotated away, the log
// directory after a rotation or a reopen, the parents of directories the
// log made), each once. Without a writer thread (none
// wanted, or none could be started: reported once on stderr, and tried
// again at most once per retry_interval) the logging thread writes out by
// itself once `write_out_size` is reached.
//
// The journal's size bounds what is pending. A record that does not fit
// waits while the file takes what is pending, also while the writer only
// waits for a core or for the directory lock of another process that makes
// progress. Only while the writer has been stuck for over `stall_bound` in
// the file system (an append; an fdatasync, when it has no sync thread), or
// on a directory lock whose
// holder makes no progress, are records below warn dropped, without any
// wait, until the writer moves again (a thread waiting for a core is
// runnable, one stuck in the file system or on a lock sleeps: the writer's
// scheduling state tells them apart); they are counted, and one record of
// its own saying how many goes to the log where they were (at the latest at
// the next write-out). Records at warn and above are always kept, written
// out on the caller's thread when they do not fit. A record larger than the
// journal is written on the caller's thread, and counted as dropped when
// the file cannot take it.
//
// Recovery (Recovery.hpp): the writer recovers ended processes' journals of
// the same directory when it starts and then about once a second, in steps
// between which its own write-outs and other threads' flushes go on (it
// lets a waiting flush in, and leaves the directory lock free for one poll
// of another process); one journal's records are written out before the
// writer's own next ones. The end of the sink (finish, the destructor)
// finishes the pass first. Without a writer wanted, the first record
// recovers before the journal is made. A write-out that finds the file
// ending in a line some dead process's append cut short has a pass run
// first, so that the line is finished in place: the writer's records wait
// for one in steps, without a writer the pass runs there; a flush on a
// logging thread while a writer runs ends the line instead, and the record
// is written again whole.
//
// Process life and fork: the story is told once, in Core.cpp above
// prepare_fork; the fork members below are its steps, and a writer that
// finds itself the last thread of its process writes out, removes the
// journal and ends, so that it never keeps the process alive. No exception
// leaves the writer thread or the fork members.
namespace logging {

class FileSink final : public spdlog::sinks::sink {
public:
    // Pending text beyond this many bytes is written out without waiting
    // for the interval.
    static constexpr std::size_t write_out_size = 64 * 1024;
    // The default bound of pending text (the journal's size): about a minute of heavy logging.
    static constexpr std::size_t default_pending_limit = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds retry_interval = LogFile::retry_interval;
    // How long the writer may be stuck before records below warn are dropped.
    static constexpr std::chrono::milliseconds stall_bound{4};
    // How often the writer looks for ended processes' journals and for being the last thread.
    static constexpr std::chrono::milliseconds check_interval{1000};

    // `directory` must exist; it is made absolute here, so a later change of
    // the working directory does not move the log. Opens the log file (see
    // LogFile); throws spdlog::spdlog_ex when it cannot. `pending_limit`
    // bounds the journal.
    FileSink(const std::filesystem::path& directory, std::size_t max_size, std::size_t rotated_count,
             std::size_t pending_limit = default_pending_limit);
    // Stops the writer, recovers, writes out what is still pending and removes the journal.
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

    // At the end of the interpreter: stops the writer, recovers, writes out,
    // removes the journal; records logged after it are written at once.
    void finish();

    // Around fork(), from the process's fork handlers: prepare_fork stops
    // the writer, writes out and holds the sink's locks; the parent gets its
    // writer back; the child lets go of the parent's journal and makes its
    // own journal and writer at its first record.
    void prepare_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

    // For tests: while set, a writer thread cannot be started, as when the
    // process may have no more threads.
    static void refuse_writer_threads(bool refuse);

private:
    // A phase of the writer's work, marked for the stall test: since when
    // (steady clock ticks; 0: none), on which thread.
    class Phase {
    public:
        Phase(std::atomic<std::int64_t>& since, std::atomic<pid_t>& thread) : since_(since) {
            thread.store(oxlet::posix::this_thread_id(), std::memory_order_release);
            since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_release);
        }
        ~Phase() { since_.store(0, std::memory_order_release); }
        Phase(const Phase&) = delete;
        Phase& operator=(const Phase&) = delete;

    private:
        std::atomic<std::int64_t>& since_;
    };

    // What the writer is asked to do; reset in one statement.
    struct Requests {
        bool wake = false;  // write out now: write_out_size is pending
        bool sync = false;  // make the file durable: a flush asked
        bool stop = false;  // end the loop
    };

    void writer_loop(std::chrono::milliseconds interval);
    void join_writer();
    void start_writer_locked();
    bool make_room(std::unique_lock<std::mutex>& lock, std::size_t line_size, bool keep);
    bool write_out_stuck() const;
    void append_dropped_count();
    void count_dropped();
    void open_journal();
    // `last`: records the file cannot take yet are dropped, not kept.
    void write_out(bool last = false);
    void write_out_locked(bool last = false);
    // Writes batch_ out; false when the file took nothing and the records wait.
    bool write_batch(bool last);
    bool write_alone(const spdlog::memory_buf_t& line);
    // One step of recovery on the writer; true while a journal is in progress.
    bool recover_step();
    void give_way(std::chrono::steady_clock::time_point& last_step);
    // Whether the writer's records wait for a pass over a torn line (asking for it once).
    bool held_for_torn_line();
    // A whole pass (the end, or a torn line found); `file_locked`: the caller holds file_mutex_.
    void recover_all(bool file_locked);
    void note_directory_made();
    // On the writer: hands the syncer (or, without one, does itself) what
    // the file owes the disk (SyncDue) and, with `records` (a flush asked
    // for it), the open file's data.
    void sync_file(bool records);
    void format_note(const std::string& text, spdlog::memory_buf_t& out);

    // Lock order: recovery_mutex_, file_mutex_, pending_mutex_. Logging takes only the last.
    std::mutex recovery_mutex_;
    std::mutex file_mutex_;
    LogFile file_;
    LogDirectory directory_;  // under file_mutex_
    // The writer found the file ending in a line a dead process cut short:
    // its own records wait for a recovery pass (asked for once) to finish it.
    bool torn_waits_for_pass_ = false;  // under file_mutex_
    bool torn_pass_asked_ = false;
    Recovery recovery_;  // under recovery_mutex_; its steps under file_mutex_ too
    Batch batch_;        // taken from the journal, being written

    std::mutex pending_mutex_;
    OwnJournal journal_;  // appends under pending_mutex_; takes under file_mutex_; made under both
    std::unique_ptr<spdlog::formatter> formatter_;
    std::size_t dropped_ = 0;  // records dropped since the last count record
    bool stalled_ = false;     // dropping without a wait until the writer moves
    bool direct_ = false;      // finished: every record is written at once
    Requests requests_;
    std::condition_variable writer_wake_;
    std::condition_variable space_freed_;
    std::thread writer_;
    Syncer syncer_;                                 // started and stopped by the writer
    std::chrono::milliseconds writer_interval_{0};  // 0: no writer wanted
    bool writer_stopped_for_fork_ = false;
    // writer_interval_ while a fork is under way (and writer_interval_ 0).
    std::chrono::milliseconds writer_interval_for_fork_{0};
    std::chrono::steady_clock::time_point next_writer_attempt_{};
    Fault keep_up_fault_;
    Fault writer_fault_;

    // The write-out in progress, for the logging threads' stall test: when it
    // started or last moved (0: none), and on which thread; and the writer's
    // own waits off the file's lock (a sync, a scan for dead journals), the same way.
    std::atomic<std::int64_t> write_out_since_{0};
    std::atomic<pid_t> write_out_thread_{0};
    std::atomic<std::int64_t> writer_wait_since_{0};
    std::atomic<pid_t> writer_wait_thread_{0};
    std::atomic<bool> file_waits_{false};  // the file took nothing at the last write-out
    std::atomic<pid_t> writer_thread_{0};  // the writer's thread while its loop runs, else 0
    // Threads waiting for file_mutex_ to write out: the writer lets them in
    // between its recovery steps (a mutex hands itself to nobody in turn).
    std::atomic<int> file_waiters_{0};
    std::chrono::steady_clock::time_point last_recovery_step_{};  // the writer's own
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

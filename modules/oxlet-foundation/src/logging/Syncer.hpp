#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/LogFile.hpp"

// Makes durable, on a thread of its own, what the log file owes the disk
// (SyncDue) and the open file's data: an fdatasync that a slow disk holds
// for seconds then holds up neither the writer's appends nor, through them,
// any log call.
//
// Work handed over while a sync runs waits for one next round: the newest
// descriptor of the open file stands for the older ones (one fdatasync
// covers every write made before it), and retired files and directories are
// kept, at most SyncDue::most_retired retired files (beyond that the oldest
// is closed unsynced, as LogFile does).
//
// Thread-safe. Never throws: where no thread can be started, hand() says
// so and the caller syncs on its own thread.
namespace logging {

class Syncer {
public:
    Syncer() = default;
    // Does what was handed over, then ends the thread.
    ~Syncer();
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    // Starts the thread unless it runs; false when it cannot be started.
    bool start();
    // Does what was handed over, then joins the thread (a stalled disk
    // makes it wait). Before a fork and at the writer's end.
    void stop();
    // The thread's id while it runs, else 0.
    pid_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }

    // Takes `due` (left empty) and `file` (a descriptor to fdatasync and
    // close; -1: none) for the thread; false, taking nothing, when no
    // thread runs.
    bool hand(SyncDue& due, int file);

    // Data first, then the names that lead to it: a file rotated away holds
    // the records written before the rotation, the open file those after
    // it. Closes the descriptors. On the calling thread.
    static void sync_now(SyncDue& due, int file);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    SyncDue due_;
    int file_ = -1;
    bool stop_ = false;
    std::atomic<pid_t> thread_id_{0};
};

}  // namespace logging

/*
 * Runs file and directory syncs on a background thread. hand() merges work into due_ and file_
 * under mutex_ and wakes loop(), which moves both out and syncs with the mutex released, so more
 * work can be handed over meanwhile. stop() lets the loop drain what is pending, then joins it.
 */
#include "logging/Syncer.hpp"

#include <unistd.h>

#include <utility>

#include "posix/Files.hpp"
#include "posix/Threads.hpp"

namespace logging {

Syncer::~Syncer() {
    stop();
    // The thread is joined by now, so the members are used without the mutex.
    sync_now(due_, std::exchange(file_, -1));
}

bool Syncer::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return true;
    stop_ = false;
    try {
        thread_ = std::thread(&Syncer::loop, this);
    } catch (...) {  // no thread to be had (a full pids cgroup): the caller syncs
        return false;
    }
    return true;
}

void Syncer::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stop_ = true;
        wake_.notify_one();
        // Moved out so that the join runs without the mutex, which loop() needs to finish; from
        // here hand() finds no joinable thread and refuses.
        thread = std::move(thread_);
    }
    thread.join();
}

bool Syncer::hand(SyncDue& due, int file) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || stop_) return false;
    for (const int retired : due.retired) due_.retire(retired);
    for (const std::string& directory : due.directories) due_.owe(directory);
    if (file >= 0) {
        if (file_ >= 0) ::close(file_);
        file_ = file;
    }
    due = {};
    wake_.notify_one();
    return true;
}

void Syncer::sync_now(SyncDue& due, int file) {
    for (const int retired : due.retired) {
        ::fdatasync(retired);
        ::close(retired);
    }
    if (file >= 0) {
        ::fdatasync(file);
        ::close(file);
    }
    for (const std::string& directory : due.directories) oxlet::posix::sync_directory(directory.c_str());
    due = {};
}

void Syncer::loop() {
    thread_id_.store(oxlet::posix::this_thread_id(), std::memory_order_release);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || file_ >= 0 || !due_.empty(); });
        // Asked to stop: what was handed over is done first.
        if (file_ < 0 && due_.empty()) break;
        SyncDue due = std::exchange(due_, {});
        const int file = std::exchange(file_, -1);
        lock.unlock();
        sync_now(due, file);
        lock.lock();
    }
    thread_id_.store(0, std::memory_order_release);
}

}  // namespace logging

// The shared POSIX file helpers: bounded lock waits, the same-file check,
// the write-everything and read-everything loops, the lock holder's time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "TempDirectory.hpp"
#include "posix/Files.hpp"
#include "posix/LockHolder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oxlet::posix::LockResult;

namespace {

// An open file description of its own, as another process would have.
struct OpenFile {
    int fd;
    explicit OpenFile(const fs::path& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~OpenFile() { ::close(fd); }
};

using LockWait = std::function<oxlet::posix::LockOutcome(int, std::chrono::milliseconds)>;
const LockWait lock_waits[] = {
    [](int fd, std::chrono::milliseconds timeout) { return oxlet::posix::lock_polling(fd, timeout); },
    [](int fd, std::chrono::milliseconds timeout) { return oxlet::posix::lock_queued(fd, timeout); },
};

}  // namespace

TEST(PosixLocks, BothWaitsTimeOutWhileHeldAndLockOnceFree) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "lock";
    OpenFile holder(path);
    ASSERT_EQ(::flock(holder.fd, LOCK_EX), 0);
    for (const LockWait& lock : lock_waits) {
        OpenFile waiter(path);
        EXPECT_EQ(lock(waiter.fd, 30ms).result, LockResult::timed_out);
    }
    ::flock(holder.fd, LOCK_UN);
    for (const LockWait& lock : lock_waits) {
        OpenFile waiter(path);
        EXPECT_EQ(lock(waiter.fd, 30ms).result, LockResult::locked);
    }
}

// A queued wait gets the lock as soon as the holder lets go, and a wait that
// timed out hands the lock on when it gets it, instead of keeping it.
TEST(PosixLocks, QueuedWaitTakesTheLockOnReleaseAndAnAbandonedOneHandsItOn) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "lock";
    auto holder = std::make_unique<OpenFile>(path);
    ASSERT_EQ(::flock(holder->fd, LOCK_EX), 0);
    {
        OpenFile abandoned(path);
        ASSERT_EQ(oxlet::posix::lock_queued(abandoned.fd, 10ms).result, LockResult::timed_out);
    }
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        holder.reset();
    });
    OpenFile waiter(path);
    EXPECT_EQ(oxlet::posix::lock_queued(waiter.fd, 20s).result, LockResult::locked);
    release.join();
    ::flock(waiter.fd, LOCK_UN);
    OpenFile next(path);
    EXPECT_EQ(oxlet::posix::lock_queued(next.fd, 20s).result, LockResult::locked);
}

namespace {

std::size_t entries(const char* directory) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

}  // namespace

// Each wait that times out while a holder keeps the lock leaves at most the
// one waiter of the process behind: no thread and no descriptor per attempt.
TEST(PosixLocks, RepeatedTimedOutWaitsKeepThreadsAndDescriptorsFlat) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "lock";
    auto holder = std::make_unique<OpenFile>(path);
    ASSERT_EQ(::flock(holder->fd, LOCK_EX), 0);
    const auto attempt = [&] {
        OpenFile waiter(path);
        EXPECT_EQ(oxlet::posix::lock_queued(waiter.fd, 5ms, [] { return false; }).result,
                  LockResult::timed_out);
    };
    attempt();
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t descriptors = entries("/proc/self/fd");
    for (int i = 0; i < 20; ++i) attempt();
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    // Once the holder lets go, the waiter left behind ends and waits queue again.
    holder.reset();
    OpenFile last(path);
    EXPECT_EQ(oxlet::posix::lock_queued(last.fd, 20s).result, LockResult::locked);
}

TEST(PosixFiles, NamesOpenFileFollowsTheFileNotTheName) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "file";
    OpenFile file(path);
    fs::create_symlink(path, tmp.path() / "link");
    EXPECT_TRUE(oxlet::posix::names_open_file(file.fd, path.c_str(), false));
    EXPECT_TRUE(oxlet::posix::names_open_file(file.fd, (tmp.path() / "link").c_str(), true));
    EXPECT_FALSE(oxlet::posix::names_open_file(file.fd, (tmp.path() / "link").c_str(), false));
    fs::rename(path, tmp.path() / "moved");
    EXPECT_FALSE(oxlet::posix::names_open_file(file.fd, path.c_str(), true));
    EXPECT_FALSE(oxlet::posix::names_open_file(-1, path.c_str(), true));
}

TEST(PosixFiles, WriteAllWritesEverythingOrSaysHowFarItGot) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string text(1 << 20, 'x');  // more than a pipe holds
    const auto written = oxlet::posix::write_all(pipe_ends[1], text.data(), text.size());
    EXPECT_EQ(written.error, EAGAIN);
    EXPECT_GT(written.bytes, 0u);
    EXPECT_LT(written.bytes, text.size());
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    TempDirectory tmp;
    {
        OpenFile file(tmp.path() / "whole");
        const auto all = oxlet::posix::write_all(file.fd, text.data(), text.size());
        EXPECT_EQ(all.error, 0);
        EXPECT_EQ(all.bytes, text.size());
    }
    EXPECT_EQ(read_file(tmp.path() / "whole"), text);
}

// While the holders report progress, a queued wait outlasts its timeout.
TEST(PosixLocks, QueuedWaitGoesOnWhileTheHoldersMakeProgress) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "lock";
    auto holder = std::make_unique<OpenFile>(path);
    ASSERT_EQ(::flock(holder->fd, LOCK_EX), 0);
    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        released = true;
        holder.reset();
    });
    OpenFile waiter(path);
    int asked = 0;
    const auto lock = oxlet::posix::lock_queued(waiter.fd, 60ms, [&] { return ++asked > 0; });
    release.join();
    EXPECT_EQ(lock.result, LockResult::locked);
    EXPECT_TRUE(released);
    EXPECT_GT(asked, 1);
}

// A polling wait asks about progress at the pace it is given, goes on past
// its timeout while the answer is yes, and times out once it is no.
TEST(PosixLocks, PollingWaitGoesOnWhileTheHolderMakesProgress) {
    for (const bool progressing : {true, false}) {
        SCOPED_TRACE(progressing);
        TempDirectory tmp;
        const fs::path path = tmp.path() / "lock";
        auto holder = std::make_unique<OpenFile>(path);
        ASSERT_EQ(::flock(holder->fd, LOCK_EX), 0);
        std::thread release([&] {
            std::this_thread::sleep_for(150ms);
            holder.reset();
        });
        OpenFile waiter(path);
        int asked = 0;
        const auto lock = oxlet::posix::lock_polling(
            waiter.fd, 20ms, [&] { return ++asked > 0 && progressing; }, 1ms);
        release.join();
        EXPECT_EQ(lock.result, progressing ? LockResult::locked : LockResult::timed_out);
        if (progressing) EXPECT_GT(asked, 30);  // about once a millisecond for 150 ms
    }
}

TEST(PosixFiles, ReadAllReadsToTheEndOrTheBoundAndSaysWhichItWas) {
    TempDirectory tmp;
    const std::string text(200000, 'y');  // several reads of a chunk
    std::ofstream(tmp.path() / "file", std::ios::binary) << text;
    OpenFile file(tmp.path() / "file");
    struct Case {
        std::size_t bound;
        off_t offset;
        std::size_t bytes;
        bool over_bound;
    };
    const Case cases[] = {
        {SIZE_MAX, 0, text.size(), false},
        {text.size(), 0, text.size(), false},
        {text.size() - 1, 0, text.size() - 1, true},
        {0, 0, 0, true},
        {1, 199999, 1, false},
        {10, 199995, 5, false},
        {10, 0, 10, true},
        {10, 300000, 0, false},
    };
    for (const Case& c : cases) {
        const oxlet::posix::ReadAll read = oxlet::posix::read_all(file.fd, c.bound, c.offset);
        EXPECT_EQ(read.error, 0) << c.bound << " at " << c.offset;
        EXPECT_EQ(read.bytes, text.substr(0, c.bytes)) << c.bound << " at " << c.offset;
        EXPECT_EQ(read.over_bound, c.over_bound) << c.bound << " at " << c.offset;
        // read_at, into a buffer of the bound, reads what read_all keeps.
        if (c.bound == SIZE_MAX) continue;
        std::string into(c.bound, '-');
        const oxlet::posix::ReadAt at = oxlet::posix::read_at(file.fd, into.data(), c.bound, c.offset);
        EXPECT_EQ(at.error, 0) << c.bound << " at " << c.offset;
        EXPECT_EQ(into.substr(0, at.bytes), read.bytes) << c.bound << " at " << c.offset;
    }
    // pread does not move the descriptor's offset.
    EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 0);

    // A pipe cannot be read with pread; a directory cannot be read at all.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    EXPECT_EQ(oxlet::posix::read_all(pipe_ends[0], 10).error, ESPIPE);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    const int directory = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(oxlet::posix::read_all(directory, 10).error, EISDIR);
    ::close(directory);
}

// A holder that runs uses CPU time; a stopped one does not; none is nothing.
TEST(PosixLocks, LockHolderTimeFindsTheHoldingProcessAndGrowsOnlyWhileItRuns) {
    TempDirectory tmp;
    const fs::path path = tmp.path() / "lock";
    OpenFile waiter(path);
    EXPECT_FALSE(oxlet::posix::lock_holder_time(waiter.fd).has_value()) << "not locked";

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OpenFile held(path);
        if (::flock(held.fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        std::atomic<unsigned long> spin{0};
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto first = oxlet::posix::lock_holder_time(waiter.fd);
    std::this_thread::sleep_for(100ms);
    const auto running = oxlet::posix::lock_holder_time(waiter.fd);
    ::kill(child, SIGSTOP);
    ::waitpid(child, nullptr, WUNTRACED);
    const auto stopped = oxlet::posix::lock_holder_time(waiter.fd);
    std::this_thread::sleep_for(100ms);
    const auto still_stopped = oxlet::posix::lock_holder_time(waiter.fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    ASSERT_TRUE(first && running && stopped && still_stopped);
    EXPECT_EQ(first->pid, child);
    EXPECT_GT(running->cpu_ticks, first->cpu_ticks);
    EXPECT_EQ(still_stopped->cpu_ticks, stopped->cpu_ticks);
    EXPECT_FALSE(oxlet::posix::lock_holder_time(waiter.fd).has_value())
        << "released at the holder's end";
}

#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

// The few POSIX file operations both modules need, each in one place. None
// throws; failures come back as errno values.
namespace oxlet::posix {

enum class LockResult {
    locked,     // this descriptor's open file now holds the exclusive flock
    timed_out,  // another open file held it for the whole wait
    failed,     // flock refused (errno in the result's `error`)
};

// How a lock wait ended.
struct LockOutcome {
    LockResult result;
    int error = 0;
};

// Takes an exclusive flock on `fd`, trying again every few milliseconds for
// at most `timeout`. For a lock whose caller has a fallback: a holder that
// releases and takes it again at once can keep a poller out, so the wait may
// time out under heavy contention, never longer than `timeout` (+ one poll,
// at most 5 ms) without progress: `progressed`, when given, is asked every
// `ask_every` while it goes on, and each true answer starts the timeout again.
LockOutcome lock_polling(int fd, std::chrono::milliseconds timeout,
                         const std::function<bool()>& progressed = {},
                         std::chrono::milliseconds ask_every = std::chrono::milliseconds(50));

// Takes an exclusive flock on `fd`, waiting in the kernel's queue of the
// lock, so that contending processes take turns. The wait ends after
// `timeout` without progress: `progressed`, when given, is asked every
// `progress_poll` while it goes on, and each true answer (the holders are
// getting on with their work) starts the timeout again. When the lock is
// busy the wait runs on a short-lived thread: if it times out, that thread
// stays blocked (on a duplicate of `fd`, closed on exec) until it gets the
// lock, then releases it at once and ends. The caller may close `fd` after a
// timeout. At most one such thread exists per process: while it waits, other
// waits poll as lock_polling does (same timeout and progress rules), so
// repeated timeouts add no thread and no descriptor.
inline constexpr std::chrono::milliseconds progress_poll{50};
LockOutcome lock_queued(int fd, std::chrono::milliseconds timeout,
                        const std::function<bool()>& progressed = {});

// Whether `path` (following links when `follow_links`) names the file open
// on `fd`: false also when either cannot be examined. `open_file`, when
// given, receives fstat of `fd` on success.
bool names_open_file(int fd, const char* path, bool follow_links, struct stat* open_file = nullptr);

struct Written {
    std::size_t bytes;  // written before the error, or all of them
    int error;          // 0 when everything was written
};

// Writes `size` bytes from `data`, going on after short writes and EINTR.
Written write_all(int fd, const char* data, std::size_t size);

struct ReadAll {
    std::string bytes;        // at most `bound` bytes, from `offset` on
    int error = 0;            // 0 when read to the end of the file or to the bound
    bool over_bound = false;  // the file went on past `bound` bytes (their rest is not read)
};

// Reads the file open on `fd` from `offset` to its end, at most `bound`
// bytes, going on after short reads and EINTR; reads one byte more to tell a
// file of exactly `bound` bytes from a longer one. Uses pread: the
// descriptor's own offset does not move. Whatever the size said, the end is
// where a read finds it, so a file that grows meanwhile is read as it is.
ReadAll read_all(int fd, std::size_t bound, off_t offset = 0);

// Reads `size` bytes at `offset` into `out` with pread, going on after short
// reads and EINTR: fewer only at the end of the file or on an error (then
// in `error`). Allocates nothing, so a caller bounds its own buffer.
struct ReadAt {
    std::size_t bytes;  // read into `out`
    int error;          // 0 when `size` bytes were read or the file ended
};
ReadAt read_at(int fd, char* out, std::size_t size, off_t offset);

// A descriptor closed when its owner ends; a move hands it over.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct DirectorySynced {
    int error = 0;        // 0 when the directory's entries are durable
    bool opened = false;  // false: `error` is open's, else fsync's
};

// fsyncs the directory `path`, which makes the names in it durable.
DirectorySynced sync_directory(const char* path);

}  // namespace oxlet::posix

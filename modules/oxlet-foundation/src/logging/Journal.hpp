#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "logging/LogFile.hpp"
#include "logging/Ring.hpp"

// The journal: the records a process has logged and not yet written out,
// kept in a file mapped shared, so that they outlive the process however it
// dies (SIGKILL included) and the next process logging to the same directory
// writes them out (recover_ended).
//
// Where: in /dev/shm when it is a writable directory, as
// oxlet.<FNV-1a hash of the log directory, 16 hex digits>.<pid>.journal:
// memory, so the journal adds no writes to an SD card and a log call never
// waits for a disk page of it; else in the log directory, as
// oxlet.<pid>.journal, also when /dev/shm is full. Its space is taken
// (fallocate) before it is mapped. Made with O_EXCL, O_NOFOLLOW and mode 0600 under a
// temporary name, locked (flock, for the process's whole life) and only then
// renamed into place, so a journal under its final name whose lock can be
// had belongs to a process that has ended. Every page is touched when it is
// made, so a record's copy never takes a page fault.
//
// Layout: one page of header (what has been written into the journal and
// what has been written out of it, as offsets that only grow), then a ring of
// records, each an 8-byte frame (size, checksum) and the line, padded to 8
// bytes. A record counts once `written` has moved past it; recovery leaves
// out a record that a journal cut short does not hold whole, and, in a
// journal on a disk (where a power loss can leave any page stale), one that
// fails its checksum, together with anything after it. Before each append to the log
// the header also says where it goes (mark_append), so that recovery after
// a death during or right after an append writes none of it twice.
//
// Threads: one thread at a time appends (the sink's lock) and one at a time
// takes and releases (the file's lock); the two meet only through the
// header's atomic offsets. A journal that cannot be made as a file is kept in
// memory of this process only, and reported.
namespace logging {

class Journal {
public:
    // `log_directory` is absolute; `capacity` (rounded down to a power of
    // two, at least 64) bounds the bytes of records it holds, frames included.
    Journal(const std::string& log_directory, std::size_t capacity);
    // Unmaps and closes, leaving the file (remove() removes it first).
    ~Journal();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Makes this process's journal. Does nothing while one is open.
    void open();
    bool is_open() const { return ring_ != nullptr; }

    // Bytes a line of `size` bytes takes in the journal.
    static std::size_t footprint(std::size_t size) {
        return frame_size + ((size + 7) & ~std::size_t{7});
    }
    std::size_t capacity() const { return capacity_; }
    // Bytes of records not yet released (taken or not).
    std::size_t used() const;

    // Copies the line in, with no system call; the caller has checked that
    // it fits (footprint(size) <= capacity() - used()).
    void append(const char* data, std::size_t size);
    // Appends to `batch` the records not yet taken, each tagged with the
    // journal offset past it; false when there were none.
    bool take(Batch& batch);
    // The records taken up to `tag` are being appended at `place`.
    void mark_append(std::uint64_t tag, const AppendPlace& place);
    // Records up to `tag` (a tag from take) are written out.
    void release(std::uint64_t tag);
    // The records taken and not released are to be taken again.
    void untake();

    // Removes the file (a normal end: everything is written out) and closes.
    void remove();
    // For the child of a fork: lets go of the parent's journal without
    // touching it, so that the child neither writes into it nor keeps its
    // lock alive.
    void abandon();

    // Writes out, through `write`, the records of every ended process that
    // logged to `log_directory`, and removes their journals. Only regular
    // files of this process's user (any user's, for root) are read, and
    // links are never followed.
    static void recover_ended(const std::string& log_directory,
                              const std::function<void(Recovered&)>& write);

    // Where this process's journal for `log_directory` is made.
    static std::string path_for(const std::string& log_directory, long pid);

private:
    static constexpr std::size_t frame_size = 8;
    struct Header;

    void map(int fd, std::size_t size, bool file_backed);
    // Makes, locks and maps the journal file at `path`: null, else what
    // failed (errno says why; empty: this process already has it).
    const char* make(const std::string& path, std::size_t size);

    std::string log_directory_;
    std::size_t capacity_;
    std::string path_;  // empty: kept in memory only
    int fd_ = -1;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    Header* header_ = nullptr;
    char* ring_ = nullptr;
    std::uint64_t taken_ = 0;  // offset past the records taken; the taker's own
    bool checked_ = false;     // the frames carry checksums (a journal on a disk)
};

}  // namespace logging

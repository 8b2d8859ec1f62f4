#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/JournalHeader.hpp"
#include "logging/Ring.hpp"
#include "posix/Files.hpp"

// Journal files: a ring (Ring.hpp) kept in a file mapped shared, so that the
// records a process has not yet written out outlive it however it dies
// (SIGKILL included), and the next process logging to the same directory
// writes them out.
//
// Where: in /dev/shm when it is a writable directory, as
// oxlet.<h>.<pid>.<r>.journal (<h>: the FNV-1a hash of the log directory's
// absolute path, 16 hex digits; <r>: 16 hex digits from getrandom), memory,
// so that the journal adds no writes to an SD card; else in the log
// directory as oxlet.<pid>.<r>.journal, also when /dev/shm is full. The
// random part makes a name nobody can take before us or predict, also for
// two processes of one pid in two pid namespaces.
//
// Made under <name>.tmp with O_EXCL, O_NOFOLLOW and mode 0600, locked (flock,
// for the owner's whole life), its space taken (a page of a sparse file
// written on a full file system would kill the process with SIGBUS),
// mapped, every page touched (a record's copy never takes a page fault) and
// only then linked to its name: a journal under its name whose lock can be
// had belongs to a process that has ended.
//
// Recovered only if it is a regular file (never through a link) owned by
// this process's user or by the log directory's owner (who can already
// write any line into the log), of exactly the size its header's capacity
// gives, whose header names this log directory (path, device and inode) and
// passes header_fault(). Anything else at a journal's name is left alone.
namespace logging {

// Where journals go when memory is at hand.
inline constexpr const char* memory_directory = "/dev/shm";

// The log directory a journal belongs to.
struct LogDirectory {
    std::string path;                     // absolute
    std::uint64_t device = 0, inode = 0;  // 0, 0: it could not be examined, or is not a directory
    uid_t owner = 0;
};

// What `absolute_path` names, through a link only when the link is this
// user's or root's. Another user's link, or anything but a directory, is
// not identified (device and inode 0).
LogDirectory identify(const std::string& absolute_path);

// This process's journal file: making, naming, mapping, removing.
class OwnJournal {
public:
    // `capacity` is rounded down to a power of two within the format's
    // bounds. `memory_place` stands for /dev/shm (a test's own directory).
    explicit OwnJournal(std::size_t capacity, std::string memory_place = memory_directory);
    // Unmaps and closes, leaving the file (remove() removes it first).
    ~OwnJournal();
    OwnJournal(const OwnJournal&) = delete;
    OwnJournal& operator=(const OwnJournal&) = delete;

    // Makes this process's journal for `directory`, trying the memory place,
    // then the log directory, a few fresh names in each (one in the log
    // directory, on a disk, carries checksums). When no file can be
    // made, says so once on stderr ("[oxlet log] cannot make the journal
    // ...") and keeps the ring in this process's memory only; when not even
    // that can be had, is_open() stays false. Does nothing while one is open.
    void open(const LogDirectory& directory);
    bool is_open() const { return ring_.is_open(); }
    Ring& ring() { return ring_; }
    // Empty while kept in memory only.
    const std::string& path() const { return path_; }

    // The log directory was made again: the header names it as it is now.
    void belongs_to(const LogDirectory& directory);
    // A normal end, everything written out: unlinks, unmaps, closes.
    void remove();
    // For the child of a fork: lets go of the parent's journal without
    // touching it, so that the child neither writes into it nor keeps its
    // lock alive.
    void abandon();

private:
    // Makes, locks and maps a journal in `place`: null, else what failed
    // (errno says why; `tried` names the last path tried).
    const char* make(const std::string& place, const std::string& prefix, const LogDirectory& directory,
                     std::string& tried);
    bool map(int fd, const LogDirectory& directory, bool checked);
    void name_directory(const LogDirectory& directory);

    std::size_t capacity_;
    std::string memory_place_;
    std::string path_;
    oxlet::posix::Descriptor file_;
    void* mapping_ = nullptr;
    JournalHeader* header_ = nullptr;
    Ring ring_;
};

class JournalOpener;

// An ended process's journal, checked, open and locked (by this process
// until it is destroyed), its records read (bounded by its capacity).
class DeadJournal {
public:
    const std::string& path() const { return path_; }
    // The records after the header's written_out.
    Recovered& recovered() { return recovered_; }
    // Progress of its recovery, recorded in its own header (pwrite of the
    // live fields) before and after each append, as an owner records its own,
    // so that a recoverer that dies at any instant leaves the next one
    // nothing to write twice and nothing to skip. False when the write
    // failed (errno): the header still holds the previous mark.
    bool mark_append(std::uint64_t tag, const AppendPlace& place);
    bool release(std::uint64_t tag);
    // Only once all its records are in the log: unlinks the path while it
    // still names the open file.
    void remove();

private:
    friend class JournalScan;
    DeadJournal(std::string path, oxlet::posix::Descriptor file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::string path_;
    oxlet::posix::Descriptor file_;
    Recovered recovered_;
};

// Scans both places for journals of `directory` whose owners have ended, and
// hands them out one at a time. Runs on the writer with no lock of the log
// held. Each next() examines the directory entry, then the open file, then
// one header; only a journal that passes all of it is read, and only its
// bytes between written_out and written: the memory it takes is a buffer of
// its capacity (untouched outside those bytes) and the records' text and
// index (each at most those bytes), whatever a file claims. The listing of
// a place costs one pass over its directory entries.
//
// A file at a journal's name that fails a check (not a regular file, a link,
// owner neither this process's user nor the log directory's owner, size not
// what its header allows, header or frames out of bounds, header naming
// another log directory) is left alone, reported once on stderr ("[oxlet
// log] left alone <path>: <why>") and not looked at again by this process
// (remembered by directory, name and inode while that entry stays; the reports are
// capped, so that 100,000 such files do not flood stderr). A journal whose
// owner lives (its lock is held) is passed over quietly and looked at again
// by the next scan.
//
// Also removes, with one line on stderr naming it and how many records it
// held, each dead journal of this process's user in the memory place whose
// header's log directory no longer exists, as seen from the mount namespace
// its owner had (a container sharing /dev/shm but not the file system sees
// other paths), and each `.tmp` of this process's user left there over 10
// seconds ago by a maker that has ended. Another directory's journal is
// locked only once its directory is found gone: a scan of its own directory
// that found it held would take it for a live one.
class JournalScan {
public:
    // `memory_place` stands for /dev/shm (a test's own directory).
    explicit JournalScan(LogDirectory directory, std::string memory_place = memory_directory);

    // The next dead journal of `directory` that passes every check, open and
    // locked; nothing when none is left in this scan. Never throws: a scan
    // that runs out of memory ends, and a later one finds what is left.
    std::optional<DeadJournal> next();

private:
    struct Candidate {
        bool in_memory;  // in the memory place, else in the log directory
        std::string name;
        std::uint64_t entry;  // its name and inode as the directory lists them, hashed
        enum Kind { ours, making, elsewhere } kind;
        bool reported;  // at a name of this log directory: a file left alone is reported
        std::pair<std::uint64_t, std::uint64_t> place_key{};  // the directory's device and inode
    };
    void list();
    std::optional<DeadJournal> next_dead();
    std::optional<DeadJournal> take_ours(JournalOpener& opener);
    void remove_stale_making(JournalOpener& opener);
    void remove_if_directory_gone(JournalOpener& opener);

    LogDirectory directory_;
    std::string memory_place_;
    bool listed_ = false;
    std::vector<Candidate> candidates_;
    std::size_t next_ = 0;
};

// This process's mount namespace (the inode of /proc/self/ns/mnt), 0 when
// /proc cannot tell: a journal's log directory is missing only as seen from
// the namespace its owner had.
std::uint64_t mount_namespace();

// The hash of a log directory in the names of its journals in /dev/shm.
std::uint64_t directory_hash(std::string_view absolute_path);

}  // namespace logging

#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The first page of a journal file: what the ring after it holds, whose it
// is and which log directory it belongs to.
//
// One struct, so that the layout has one shape: its owner maps it and
// writes it in place; anyone else copies it out of the file once and reads
// only that copy, so that a file changed meanwhile cannot make two readings
// disagree. While the file is shared, the live fields are reached only
// through std::atomic_ref (live()): the owner's appends and the writer's
// progress meet there, and so do an owner and its recoverer after a death.
//
// A copied header is trusted only once header_fault() says nothing: any
// bytes may be in a file at a journal's name.
namespace logging {

inline constexpr std::size_t journal_header_size = 4096;  // the ring starts at this offset, page-aligned
inline constexpr std::size_t smallest_journal_capacity = 64;
inline constexpr std::size_t largest_journal_capacity = 64 * 1024 * 1024;  // the format's bound
inline constexpr char journal_signature[8] = {'o', 'x', 'j', 'o', 'u', 'r', 'n', '2'};

struct JournalHeader {
    char magic[8];           // journal_signature
    std::uint64_t capacity;  // ring bytes: a power of two within the bounds above
    std::int64_t pid;        // the owner's pid, as its pid namespace sees it (for the recovery line)
    std::uint64_t checked;   // 1: frames carry checksums (a journal on a disk); 0: they do not
    std::uint64_t directory_device;  // the log directory it belongs to (st_dev, st_ino)
    std::uint64_t directory_inode;
    // Live fields: ring offsets that only grow (the ring holds the bytes
    // between written_out and written), and the append announced.
    std::uint64_t written;                      // past the last whole record copied in
    std::uint64_t written_out;                  // past the last record that is in the log
    std::uint64_t append_device;                // the append announced: records up to
    std::uint64_t append_inode;                 //   appending_until go to this file at
    std::uint64_t append_offset;                //   this offset
    std::uint64_t appending_until;              // stale once written_out has reached it
    std::uint32_t directory_length;             // bytes of the log directory's absolute path
    char directory[journal_header_size - 108];  // that path, not NUL-terminated
    std::uint64_t mount_namespace;              // the owner's (inode of /proc/self/ns/mnt), 0: unknown
};

static_assert(sizeof(JournalHeader) == journal_header_size,
              "the header is one page; the ring follows it");
static_assert(offsetof(JournalHeader, directory) == 100 &&
                  offsetof(JournalHeader, mount_namespace) == journal_header_size - 8,
              "the path fills the page up to the last field");
static_assert(offsetof(JournalHeader, append_device) + 24 == offsetof(JournalHeader, appending_until),
              "an announced append is written with one pwrite, place and bound together");
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "the live fields are shared between processes");
static_assert(
    std::atomic_ref<std::uint64_t>::required_alignment <= alignof(JournalHeader) &&
        offsetof(JournalHeader, written) % std::atomic_ref<std::uint64_t>::required_alignment == 0 &&
        offsetof(JournalHeader, appending_until) % std::atomic_ref<std::uint64_t>::required_alignment ==
            0,
    "std::atomic_ref needs the live fields aligned");

// A live field of a header shared with other threads or processes.
inline std::atomic_ref<std::uint64_t> live(std::uint64_t& field) { return std::atomic_ref(field); }

inline bool journal_capacity_allowed(std::uint64_t capacity) {
    return capacity >= smallest_journal_capacity && capacity <= largest_journal_capacity &&
           std::has_single_bit(capacity);
}

// Why a header copied out of a file cannot be trusted, or null when it can:
// magic, capacity, offsets (multiples of 8, written_out <= written, at most
// one capacity apart) and path length. The file's size is the caller's to
// check against the capacity, before it reads anything.
inline const char* header_fault(const JournalHeader& header) {
    if (std::memcmp(header.magic, journal_signature, sizeof journal_signature) != 0)
        return "not a journal";
    if (!journal_capacity_allowed(header.capacity)) return "capacity out of bounds";
    if (header.checked > 1) return "unknown checksum mode";
    if (header.written % 8 != 0 || header.written_out % 8 != 0) return "offsets not aligned";
    if (header.written_out > header.written || header.written - header.written_out > header.capacity)
        return "offsets past the capacity";
    if (header.directory_length == 0 || header.directory_length > sizeof header.directory)
        return "log directory path out of bounds";
    return nullptr;
}

}  // namespace logging

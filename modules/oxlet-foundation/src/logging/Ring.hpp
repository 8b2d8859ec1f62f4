#pragma once

#include <cstddef>
#include <cstdint>

#include "logging/Batch.hpp"
#include "logging/JournalHeader.hpp"

// The ring of a journal: the records a process has logged and not yet
// written out, in memory only (where that memory lives, and who may read it
// after a death, is JournalFiles.hpp's). Testable over a plain buffer.
//
// Each record is an 8-byte frame (line size, checksum) and the line, padded
// to 8 bytes, so a frame never wraps. A record counts once `written` has
// moved past it: a death while it is copied in leaves it out whole. A
// journal on a disk (`checked`) carries a checksum in each frame, because a
// power loss can write its pages back in any order; one in memory is whole
// up to `written` or gone.
//
// Threads: one thread at a time appends (the sink's lock) and one at a time
// takes, marks and releases (the file's lock); the two meet only through the
// header's live fields.
namespace logging {

class Ring {
public:
    Ring() = default;  // not open
    // Over a header that its maker filled in (capacity, checked; offsets as
    // they are) and the header->capacity bytes of `ring`. Neither is owned.
    Ring(JournalHeader* header, char* ring);

    bool is_open() const { return header_ != nullptr; }

    // Bytes a line of `size` bytes takes in the ring, frame included.
    static std::size_t footprint(std::size_t size) {
        return frame_size + ((size + 7) & ~std::size_t{7});
    }
    std::size_t capacity() const { return capacity_; }
    // Bytes of records not yet released (taken or not); 0 when not open.
    std::size_t used() const;

    // Copies the line in, with no system call. The caller has checked that
    // it fits: footprint(size) <= capacity() - used().
    void append(const char* data, std::size_t size);
    // Appends to `batch` the records not yet taken, each tagged with the ring
    // offset past it; false when there were none. Stops at a frame that
    // claims more than was written (a ring damaged under its owner): what
    // follows it is never taken.
    bool take(Batch& batch);
    // The records taken up to `tag` are being appended at `place`.
    void mark_append(std::uint64_t tag, const AppendPlace& place);
    // The records up to `tag` (a tag from take) are in the log.
    void release(std::uint64_t tag);
    // The records taken and not released are to be taken again.
    void untake();

private:
    static constexpr std::size_t frame_size = 8;

    JournalHeader* header_ = nullptr;
    char* ring_ = nullptr;
    std::size_t capacity_ = 0;
    bool checked_ = false;
    std::uint64_t taken_ = 0;  // offset past the records taken; the taker's own
};

// The records of an ended process, as its journal holds them.
struct Recovered {
    long pid = 0;   // from the header
    Batch records;  // tagged with the ring offset past each, as take() tags them
    // Its first `appending` records were being appended at `place` when it ended.
    std::size_t appending = 0;
    AppendPlace place;
};

// Reads the records of a journal image whose header was copied out once
// (`header`, which must pass header_fault()) from the ring bytes `ring`:
// everything after written_out up to the first record that is not whole,
// not within `written`, or (when checked) fails its checksum. Only the ring
// bytes between written_out and written are read, and of those only the
// first `available` (<= header.capacity) ring positions are taken as
// present. Allocates the records' text and index exactly (never more than
// written - written_out bytes of text). False, with `out` untouched, when
// the header is not to be trusted, or (unchecked) a frame claims more
// than the ring.
bool read_ring(const JournalHeader& header, const char* ring, std::size_t available, Recovered& out);

}  // namespace logging

#include "logging/Ring.hpp"

#include <algorithm>
#include <cstring>

namespace logging {

namespace {

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

// Two interleaved multiply lanes over 8-byte words (a chain of one would
// wait on every multiply): cheap enough for every record, and a torn copy
// (zeros, or an older record's bytes in a page written back before the
// header) fails it.
std::uint32_t checksum(const char* data, std::size_t size) {
    std::uint64_t a = fnv_offset ^ size;
    std::uint64_t b = fnv_prime;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        std::uint64_t x, y;
        std::memcpy(&x, data + i, 8);
        std::memcpy(&y, data + i + 8, 8);
        a = (a ^ x) * fnv_prime;
        b = (b ^ y) * fnv_offset;
    }
    std::uint64_t tail[2] = {0, 0};
    std::memcpy(tail, data + i, size - i);
    a = (a ^ tail[0]) * fnv_prime;
    b = (b ^ tail[1]) * fnv_offset;
    const std::uint64_t hash = (a ^ (b >> 29)) * fnv_prime;
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

struct Frame {
    std::uint32_t size;
    std::uint32_t check;
};
static_assert(sizeof(Frame) == 8);

// Copies `size` (<= capacity) bytes at ring offset `offset`, wrapping at
// `capacity`, from the first `available` ring positions; false when some
// are not there.
bool copy_out(const char* ring, std::size_t capacity, std::size_t available, std::uint64_t offset,
              char* out, std::size_t size) {
    const std::size_t at = static_cast<std::size_t>(offset & (capacity - 1));
    const std::size_t first = std::min(size, capacity - at);
    if (at + first > available || size - first > available) return false;
    std::memcpy(out, ring + at, first);
    std::memcpy(out + first, ring, size - first);
    return true;
}

}  // namespace

Ring::Ring(JournalHeader* header, char* ring)
    : header_(header),
      ring_(ring),
      capacity_(static_cast<std::size_t>(header->capacity)),
      checked_(header->checked != 0),
      taken_(live(header->written_out).load(std::memory_order_acquire)) {}

std::size_t Ring::used() const {
    if (!header_) return 0;
    return static_cast<std::size_t>(live(header_->written).load(std::memory_order_relaxed) -
                                    live(header_->written_out).load(std::memory_order_acquire));
}

void Ring::append(const char* data, std::size_t size) {
    const std::uint64_t written = live(header_->written).load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>(written & (capacity_ - 1));
    const Frame frame{static_cast<std::uint32_t>(size), checked_ ? checksum(data, size) : 0};
    std::memcpy(ring_ + at, &frame, sizeof frame);  // frames are 8-aligned: never split
    const std::size_t start = (at + frame_size) & (capacity_ - 1);
    const std::size_t first = std::min(size, capacity_ - start);
    std::memcpy(ring_ + start, data, first);
    std::memcpy(ring_, data + first, size - first);
    // The record counts from here: a death before this leaves it out whole.
    live(header_->written).store(written + footprint(size), std::memory_order_release);
}

bool Ring::take(Batch& batch) {
    if (!header_) return false;
    const std::uint64_t written = live(header_->written).load(std::memory_order_acquire);
    const std::size_t before_all = batch.records.size();
    while (taken_ < written) {
        Frame frame;
        copy_out(ring_, capacity_, capacity_, taken_, reinterpret_cast<char*>(&frame), sizeof frame);
        if (footprint(frame.size) > written - taken_) break;
        const std::size_t before = batch.text.size();
        batch.text.resize(before + frame.size);
        copy_out(ring_, capacity_, capacity_, taken_ + frame_size, batch.text.data() + before,
                 frame.size);
        taken_ += footprint(frame.size);
        batch.records.push_back({batch.text.size(), taken_});
    }
    return batch.records.size() > before_all;
}

void Ring::mark_append(std::uint64_t tag, const AppendPlace& place) {
    if (!header_) return;
    // The previous mark is stale (released) while these change; the new one
    // counts from the store of appending_until.
    live(header_->append_device).store(place.device, std::memory_order_relaxed);
    live(header_->append_inode).store(place.inode, std::memory_order_relaxed);
    live(header_->append_offset).store(place.offset, std::memory_order_relaxed);
    live(header_->appending_until).store(tag, std::memory_order_release);
}

void Ring::release(std::uint64_t tag) {
    if (header_) live(header_->written_out).store(tag, std::memory_order_release);
}

void Ring::untake() {
    if (header_) taken_ = live(header_->written_out).load(std::memory_order_acquire);
}

bool read_ring(const JournalHeader& header, const char* ring, std::size_t available, Recovered& out) {
    if (header_fault(header)) return false;
    const std::size_t capacity = static_cast<std::size_t>(header.capacity);
    available = std::min(available, capacity);
    const std::uint64_t written = header.written;
    // The line of the frame at `at`, when the frame says it is whole within
    // `written` and its bytes are present: its size, else 0.
    const auto whole_line = [&](std::uint64_t at, Frame& frame) -> std::size_t {
        if (!copy_out(ring, capacity, available, at, reinterpret_cast<char*>(&frame), sizeof frame))
            return 0;
        if (frame.size == 0 || Ring::footprint(frame.size) > written - at) return 0;
        const std::size_t start = static_cast<std::size_t>((at + sizeof frame) & (capacity - 1));
        const std::size_t first = std::min<std::size_t>(frame.size, capacity - start);
        if (start + first > available || frame.size - first > available) return 0;
        return frame.size;
    };
    // Counted first, so that the text and the index are allocated once, at
    // their exact size, whatever the frames claim.
    std::size_t count = 0;
    std::size_t text_size = 0;
    Frame frame;
    for (std::uint64_t at = header.written_out; at < written; ++count) {
        frame = {};
        const std::size_t size = whole_line(at, frame);
        // A journal in memory is whole up to `written`: a frame larger than
        // its ring was made by something else. (On a disk, a page a power
        // loss left stale may hold any bytes there: cut.)
        if (size == 0 && !header.checked && frame.size > capacity - sizeof frame) return false;
        if (size == 0) break;
        text_size += size;
        at += Ring::footprint(size);
    }
    out.pid = static_cast<long>(header.pid);
    out.place = {header.append_device, header.append_inode, header.append_offset};
    out.appending = 0;
    Batch& batch = out.records;
    batch.clear();
    batch.text.reserve(text_size);
    batch.records.reserve(count);
    std::uint64_t at = header.written_out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = whole_line(at, frame);
        const std::size_t before = batch.text.size();
        batch.text.resize(before + size);
        copy_out(ring, capacity, available, at + sizeof frame, batch.text.data() + before, size);
        // Whatever follows a damaged record is not trusted either.
        if (header.checked && checksum(batch.text.data() + before, size) != frame.check) {
            batch.text.resize(before);
            break;
        }
        at += Ring::footprint(size);
        batch.records.push_back({batch.text.size(), at});
    }
    if (header.appending_until > header.written_out) {
        while (out.appending < batch.records.size() &&
               batch.records[out.appending].tag <= header.appending_until) {
            ++out.appending;
        }
    }
    return true;
}

}  // namespace logging

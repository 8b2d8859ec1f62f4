#include "logging/Journal.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "posix/Files.hpp"

namespace logging {

namespace {

constexpr char journal_magic[8] = {'o', 'x', 'j', 'o', 'u', 'r', 'n', '1'};
constexpr std::size_t header_size = 4096;  // one page: the ring starts page-aligned
constexpr std::size_t page_size = 4096;
constexpr const char* memory_directory = "/dev/shm";
constexpr std::string_view journal_suffix = ".journal";
constexpr std::string_view making_suffix = ".journal.tmp";

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = fnv_offset;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * fnv_prime;
    return hash;
}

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

bool memory_directory_usable() {
    struct stat shm {};
    return ::stat(memory_directory, &shm) == 0 && S_ISDIR(shm.st_mode) &&
           ::access(memory_directory, W_OK | X_OK) == 0;
}

// The places a journal of `log_directory` may be, with the part of a name before the pid.
struct Place {
    std::string directory;
    std::string prefix;
};

std::vector<Place> places_of(const std::string& log_directory) {
    return {{memory_directory, fmt::format("oxlet.{:016x}.", fnv1a(log_directory))},
            {log_directory, "oxlet."}};
}

// The pid in `name` when it is prefix + digits + suffix.
long pid_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return -1;
    }
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    long pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || pid > 100'000'000) return -1;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Copies `size` bytes at ring offset `offset`, wrapping at `capacity`, from
// the first `available` bytes of the ring; false when some are not there.
bool copy_out(const char* ring, std::size_t capacity, std::size_t available, std::uint64_t offset,
              char* out, std::size_t size) {
    const std::size_t at = static_cast<std::size_t>(offset & (capacity - 1));
    const std::size_t first = std::min(size, capacity - at);
    if (at + first > available || size - first > available) return false;
    std::memcpy(out, ring + at, first);
    std::memcpy(out + first, ring, size - first);
    return true;
}

void recover_one(const std::string& path, bool making, const std::function<void(Recovered&)>& write);

}  // namespace

struct Journal::Header {
    char magic[8];
    std::uint64_t capacity;
    std::int64_t pid;
    // Offsets that only grow: the ring holds the bytes between them.
    std::atomic<std::uint64_t> written;      // past the last whole record copied in
    std::atomic<std::uint64_t> written_out;  // past the last record written to the log
    // The last append announced: the records up to `appending_until` go to
    // the place below. Stale once written_out has reached it.
    std::uint64_t append_device;
    std::uint64_t append_inode;
    std::uint64_t append_offset;
    std::atomic<std::uint64_t> appending_until;
    // Whether the frames carry checksums: only a journal on a disk can come
    // back damaged (a power loss writes its pages back in any order); one in
    // memory is whole up to `written` or gone.
    std::uint64_t checked;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the header is shared between processes");

Journal::Journal(const std::string& log_directory, std::size_t capacity)
    : log_directory_(log_directory), capacity_(std::bit_floor(std::max<std::size_t>(capacity, 64))) {}

Journal::~Journal() {
    if (mapping_) ::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) ::close(fd_);
}

std::string Journal::path_for(const std::string& log_directory, long pid) {
    const Place place = places_of(log_directory)[memory_directory_usable() ? 0 : 1];
    return fmt::format("{}/{}{}{}", place.directory, place.prefix, pid, journal_suffix);
}

void Journal::open() {
    if (ring_) return;
    const std::size_t size = header_size + capacity_;
    const long pid = static_cast<long>(::getpid());
    std::string failure;
    // A full /dev/shm (a container's is small) leaves the log directory.
    for (const Place& place : places_of(log_directory_)) {
        if (place.directory == memory_directory && !memory_directory_usable()) continue;
        const std::string path =
            fmt::format("{}/{}{}{}", place.directory, place.prefix, pid, journal_suffix);
        const char* failed = make(path, size);
        if (!failed) return;
        if (!*failed) {
            failure.clear();
            break;
        }
        failure = fmt::format("{} ({}: {})", path, failed, std::strerror(errno));
    }
    if (!failure.empty()) {
        std::fprintf(stderr,
                     "[oxlet log] cannot make the journal %s; records not yet written out are lost if "
                     "this process dies\n",
                     failure.c_str());
    }
    map(-1, size, false);
}

const char* Journal::make(const std::string& path, std::size_t size) {
    const std::string making =
        path.substr(0, path.size() - journal_suffix.size()) + std::string(making_suffix);
    const char* failed = nullptr;
    int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by an ended process of the same pid while it made its journal: holds no record.
        ::unlink(making.c_str());
        fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    int error = 0;
    if (fd < 0) {
        failed = "create";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failed = "lock";
    } else if ((error = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) != 0) {
        // Space is taken now: a page of a sparse file written on a full file
        // system would kill the process (SIGBUS).
        errno = error;
        failed = "space";
    } else {
        map(fd, size, true);
        if (ring_) {
            checked_ =
                std::string_view(path).substr(0, std::strlen(memory_directory)) != memory_directory;
            header_->checked = checked_;
        }
        if (!ring_) {
            failed = "map";
        } else if (::link(making.c_str(), path.c_str()) != 0) {
            // Taken by another sink of this process for the same directory
            // (an ended process's was recovered just before): memory only.
            failed = errno == EEXIST ? "" : "name";
        }
    }
    if (!failed) {
        ::unlink(making.c_str());
        fd_ = fd;
        path_ = path;
        return nullptr;
    }
    error = errno;
    if (fd >= 0) {
        ::unlink(making.c_str());
        ::close(fd);
    }
    if (mapping_) ::munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    header_ = nullptr;
    ring_ = nullptr;
    errno = error;
    return failed;
}

void Journal::map(int fd, std::size_t size, bool file_backed) {
    static_assert(offsetof(Header, written) == 24 && offsetof(Header, written_out) == 32 &&
                      offsetof(Header, append_device) == 40 && offsetof(Header, appending_until) == 64 &&
                      offsetof(Header, checked) == 72,
                  "read_records reads the header at these offsets");
    void* mapping =
        file_backed ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    // A child of a fork has no business in the parent's journal.
    ::madvise(mapping, size, MADV_DONTFORK);
    auto* bytes = static_cast<volatile char*>(mapping);
    for (std::size_t at = 0; at < size; at += page_size) bytes[at] = 0;
    mapping_ = mapping;
    mapping_size_ = size;
    header_ = new (mapping) Header{};
    std::memcpy(header_->magic, journal_magic, sizeof journal_magic);
    header_->capacity = capacity_;
    header_->pid = static_cast<std::int64_t>(::getpid());
    checked_ = false;
    header_->written.store(0, std::memory_order_relaxed);
    header_->written_out.store(0, std::memory_order_release);
    ring_ = static_cast<char*>(mapping) + header_size;
    taken_ = 0;
}

std::size_t Journal::used() const {
    if (!header_) return 0;
    return static_cast<std::size_t>(header_->written.load(std::memory_order_relaxed) -
                                    header_->written_out.load(std::memory_order_acquire));
}

void Journal::append(const char* data, std::size_t size) {
    const std::uint64_t written = header_->written.load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>(written & (capacity_ - 1));
    const Frame frame{static_cast<std::uint32_t>(size), checked_ ? checksum(data, size) : 0};
    std::memcpy(ring_ + at, &frame, sizeof frame);  // frames are 8-aligned: never split
    const std::size_t start = (at + frame_size) & (capacity_ - 1);
    const std::size_t first = std::min(size, capacity_ - start);
    std::memcpy(ring_ + start, data, first);
    std::memcpy(ring_, data + first, size - first);
    // The record counts from here: a death before this leaves it out whole.
    header_->written.store(written + footprint(size), std::memory_order_release);
}

bool Journal::take(Batch& batch) {
    if (!header_) return false;
    const std::uint64_t written = header_->written.load(std::memory_order_acquire);
    if (taken_ == written) return false;
    while (taken_ < written) {
        Frame frame;
        copy_out(ring_, capacity_, capacity_, taken_, reinterpret_cast<char*>(&frame), sizeof frame);
        const std::size_t before = batch.text.size();
        batch.text.resize(before + frame.size);
        copy_out(ring_, capacity_, capacity_, taken_ + frame_size, batch.text.data() + before,
                 frame.size);
        taken_ += footprint(frame.size);
        batch.records.push_back({batch.text.size(), taken_});
    }
    return true;
}

void Journal::mark_append(std::uint64_t tag, const AppendPlace& place) {
    if (!header_) return;
    // The previous mark is stale (released) while these change; the new one counts from the store below.
    header_->append_device = place.device;
    header_->append_inode = place.inode;
    header_->append_offset = place.offset;
    header_->appending_until.store(tag, std::memory_order_release);
}

void Journal::release(std::uint64_t tag) {
    if (header_) header_->written_out.store(tag, std::memory_order_release);
}

void Journal::untake() {
    if (header_) taken_ = header_->written_out.load(std::memory_order_acquire);
}

void Journal::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    abandon();
}

void Journal::abandon() {
    if (mapping_) ::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) ::close(fd_);
    mapping_ = nullptr;
    header_ = nullptr;
    ring_ = nullptr;
    fd_ = -1;
    path_.clear();
    taken_ = 0;
}

namespace {

// The records of an ended process's journal, read from the file (which may
// be cut short or damaged): everything written and not written out, up to
// the first record that is not whole.
bool read_records(int fd, off_t file_size, Recovered& recovered) {
    if (file_size < static_cast<off_t>(header_size)) return false;
    const std::string bytes = oxlet::posix::read_all(fd, static_cast<std::size_t>(file_size)).bytes;
    const std::size_t got = bytes.size();
    if (got < header_size) return false;
    char magic[8];
    std::uint64_t capacity, written, written_out, appending_until, checked;
    std::int64_t owner;
    std::memcpy(magic, bytes.data(), 8);
    std::memcpy(&capacity, bytes.data() + 8, 8);
    std::memcpy(&owner, bytes.data() + 16, 8);
    std::memcpy(&written, bytes.data() + 24, 8);
    std::memcpy(&written_out, bytes.data() + 32, 8);
    std::memcpy(&recovered.place.device, bytes.data() + 40, 8);
    std::memcpy(&recovered.place.inode, bytes.data() + 48, 8);
    std::memcpy(&recovered.place.offset, bytes.data() + 56, 8);
    std::memcpy(&appending_until, bytes.data() + 64, 8);
    std::memcpy(&checked, bytes.data() + 72, 8);
    if (std::memcmp(magic, journal_magic, 8) != 0 || capacity < 64 || !std::has_single_bit(capacity) ||
        written_out > written || written_out % 8 != 0) {
        return false;
    }
    recovered.pid = static_cast<long>(owner);
    Batch& batch = recovered.records;
    const char* ring = bytes.data() + header_size;
    const std::size_t available =
        std::min<std::size_t>(static_cast<std::size_t>(got) - header_size, capacity);
    std::uint64_t at = std::max<std::uint64_t>(written_out, written > capacity ? written - capacity : 0);
    while (at < written) {
        Frame frame;
        if (!copy_out(ring, capacity, available, at, reinterpret_cast<char*>(&frame), sizeof frame))
            break;
        const std::size_t size = frame.size;
        if (size == 0 || Journal::footprint(size) > written - at) break;
        const std::size_t before = batch.text.size();
        batch.text.resize(before + size);
        if (!copy_out(ring, capacity, available, at + 8, batch.text.data() + before, size) ||
            (checked && checksum(batch.text.data() + before, size) != frame.check)) {
            batch.text.resize(before);
            break;
        }
        at += Journal::footprint(size);
        batch.records.push_back({batch.text.size(), at});
    }
    if (appending_until > written_out) {
        while (recovered.appending < batch.records.size() &&
               batch.records[recovered.appending].tag <= appending_until) {
            ++recovered.appending;
        }
    }
    return true;
}

// Whether the process named in a journal being made has ended.
bool maker_ended(const std::string& path) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const std::size_t end = name.size() - making_suffix.size();
    const std::size_t begin = name.rfind('.', end - 1) + 1;
    long pid = 0;
    for (const char c : name.substr(begin, end - begin)) pid = pid * 10 + (c - '0');
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Recovers one journal if its owner has ended and nobody else is at it.
void recover_one(const std::string& path, bool making, const std::function<void(Recovered&)>& write) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat file {};
    const uid_t user = ::geteuid();
    const bool ours =
        ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && (file.st_uid == user || user == 0);
    // Its owner holds the lock for life; a recoverer holds it to the end.
    // Still under its name once locked: no other recoverer has removed it.
    if (!ours || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !oxlet::posix::names_open_file(fd, path.c_str(), false)) {
        ::close(fd);
        return;
    }
    Recovered recovered;
    // A journal being made is locked only a moment after it is created: it
    // is left alone while its maker may still live.
    const bool valid = making ? maker_ended(path) : read_records(fd, file.st_size, recovered);
    if (valid) {
        if (!recovered.records.records.empty()) write(recovered);
        ::unlink(path.c_str());
    }
    ::close(fd);
}

}  // namespace

void Journal::recover_ended(const std::string& log_directory,
                            const std::function<void(Recovered&)>& write) {
    for (const Place& place : places_of(log_directory)) {
        DIR* directory = ::opendir(place.directory.c_str());
        if (!directory) continue;
        std::vector<std::pair<std::string, bool>> found;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (pid_in(name, place.prefix, journal_suffix) >= 0) {
                found.emplace_back(place.directory + "/" + std::string(name), false);
            } else if (pid_in(name, place.prefix, making_suffix) >= 0) {
                found.emplace_back(place.directory + "/" + std::string(name), true);
            }
        }
        ::closedir(directory);
        for (const auto& [path, making] : found) recover_one(path, making, write);
    }
}

}  // namespace logging

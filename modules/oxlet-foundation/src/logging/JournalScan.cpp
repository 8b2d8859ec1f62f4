#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "logging/JournalFiles.hpp"

namespace logging {

namespace {

constexpr std::string_view journal_suffix = ".journal";
constexpr std::string_view making_suffix = ".journal.tmp";
// A maker locks its file right after creating it: one unlocked for this
// long was left by a maker that ended.
constexpr auto stale_making = std::chrono::seconds(10);
// Reports of files left alone, per process: enough to see what is there,
// not so many that a flood of planted files floods stderr.
constexpr int most_reports = 16;
// Files remembered as left alone, per directory: beyond this many, the
// rest are looked at again by each scan (their directory entry alone
// rejects most), so that planted names cannot make memory grow without end.
constexpr std::size_t most_remembered = 1 << 18;

bool hex_digits(std::string_view text, std::size_t count) {
    if (text.size() != count) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Whether `tail` is "<pid>.<16 hex digits>.journal" (".journal.tmp" when `making`).
bool journal_tail(std::string_view tail, bool& making) {
    making = tail.ends_with(making_suffix);
    const std::string_view suffix = making ? making_suffix : journal_suffix;
    if (!tail.ends_with(suffix)) return false;
    tail.remove_suffix(suffix.size());
    const std::size_t dot = tail.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 10) return false;
    for (const char c : tail.substr(0, dot))
        if (c < '0' || c > '9') return false;
    return hex_digits(tail.substr(dot + 1), 16);
}

// What this process has found not to be a journal it may read, by the
// directory it is in and the name and inode that directory lists (a
// planted file that takes a freed inode number at another name is looked
// at); forgotten once that entry is gone.
// One per process: a child of a fork starts a fresh one, since the fork may
// have come in the middle of a change of its parent's.
struct Rejected {
    explicit Rejected(pid_t self) : owner(self) {}
    pid_t owner;
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::unordered_set<std::uint64_t>> by_place;
    int reports = 0;
};

Rejected& rejected() {
    // Never destroyed: a scan may run while the process exits.
    static std::atomic<Rejected*> current{nullptr};
    const pid_t self = ::getpid();
    Rejected* found = current.load(std::memory_order_acquire);
    while (!found || found->owner != self) {
        auto* fresh = new Rejected(self);
        if (current.compare_exchange_strong(found, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *found;
}

using PlaceKey = std::pair<std::uint64_t, std::uint64_t>;

std::uint64_t entry_key(std::string_view name, std::uint64_t inode) {
    return directory_hash(name) ^ (inode * 0x9e3779b97f4a7c15ull);
}

void report(const std::string& path, const char* why) {
    Rejected& memory = rejected();
    int reports;
    {
        std::lock_guard lock(memory.mutex);
        if (memory.reports <= most_reports + 1) ++memory.reports;  // stops past the last line
        reports = memory.reports;
    }
    if (reports <= most_reports) {
        std::fprintf(stderr, "[oxlet log] left alone %s: %s\n", path.c_str(), why);
    } else if (reports == most_reports + 1) {
        std::fprintf(stderr,
                     "[oxlet log] left alone %s: %s; further files left alone are not reported\n",
                     path.c_str(), why);
    }
}

// Reads whole from `offset`; false when the file ends first or a read fails.
bool read_exactly(int fd, char* out, std::size_t size, off_t offset) {
    return oxlet::posix::read_at(fd, out, size, offset).bytes == size;
}

}  // namespace

// A file at a journal's name, opened and examined in the order that makes
// every read bounded: what the directory says, what the open file says, the
// lock, the header (one copy), and only then the ring.
class JournalOpener {
public:
    JournalOpener(std::string path, const LogDirectory& directory)
        : path_(std::move(path)), directory_(directory) {}

    const char* why = nullptr;  // set when the file is not to be read again

    // Who may own a file, and whether its size must be a journal's.
    struct Rules {
        bool owner_may_be_directorys;  // else only this process's user
        bool journal_size;
    };

    // What the directory says of the file; false, or `why` set, when it is
    // not to be opened.
    bool examine(struct stat& named, Rules rules) {
        return ::lstat(path_.c_str(), &named) == 0 && acceptable(named, rules);
    }

    // Opens the file, checked as the directory and the open file say.
    bool open(Rules rules) {
        struct stat named {};
        if (!examine(named, rules)) return false;
        file_ = oxlet::posix::Descriptor(
            ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file_.get() < 0) {
            if (errno == ELOOP) why = "a link";
            if (errno == EACCES || errno == EPERM) why = "cannot be opened";
            return false;
        }
        return ::fstat(file_.get(), &opened_) == 0 && opened_.st_dev == named.st_dev &&
               opened_.st_ino == named.st_ino && acceptable(opened_, rules);
    }

    // The open file's lock, when its owner has ended: false while it lives
    // or another recoverer has it. Its owner holds the lock for life; a
    // recoverer holds it to the end. Still under its name once locked: no
    // other recoverer removed it.
    bool lock() const {
        return ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 &&
               oxlet::posix::names_open_file(file_.get(), path_.c_str(), false);
    }

    // Opens and locks the file: passed over (nothing set) while its owner
    // lives or it changes under us.
    bool open_locked(Rules rules) { return open(rules) && lock(); }

    // The header as it is now, unchecked and unlocked (its owner may be
    // writing the live fields): for what never changes in it.
    bool peek_header(JournalHeader& header) const {
        return read_exactly(file_.get(), reinterpret_cast<char*>(&header), sizeof header, 0);
    }

    // Copies the header out once and checks it against the file.
    bool read_header(JournalHeader& header) {
        if (!read_exactly(file_.get(), reinterpret_cast<char*>(&header), sizeof header, 0)) {
            why = "cut short";
            return false;
        }
        why = header_fault(header);
        if (!why && header.capacity + journal_header_size != static_cast<std::uint64_t>(opened_.st_size))
            why = "size not what its header allows";
        return !why;
    }

    bool names(const JournalHeader& header, const LogDirectory& directory) const {
        return header.directory_device == directory.device &&
               header.directory_inode == directory.inode &&
               std::string_view(header.directory, header.directory_length) == directory.path;
    }

    // Reads the records after written_out: only the ring bytes that hold
    // them, into one buffer of the journal's capacity.
    bool read_records(const JournalHeader& header, Recovered& out) {
        const std::size_t capacity = static_cast<std::size_t>(header.capacity);
        // Out of memory: read again by a later scan.
        const std::unique_ptr<char[]> ring(new (std::nothrow) char[capacity]);
        if (!ring) return false;
        const std::size_t at = static_cast<std::size_t>(header.written_out & (capacity - 1));
        const std::size_t used = static_cast<std::size_t>(header.written - header.written_out);
        const std::size_t first = std::min(used, capacity - at);
        const off_t ring_start = static_cast<off_t>(journal_header_size);
        // A span not read whole is zeros: a frame of size 0 ends the records.
        if (!read_exactly(file_.get(), ring.get() + at, first, ring_start + static_cast<off_t>(at)))
            std::memset(ring.get() + at, 0, first);
        if (!read_exactly(file_.get(), ring.get(), used - first, ring_start))
            std::memset(ring.get(), 0, used - first);
        try {
            if (read_ring(header, ring.get(), capacity, out)) return true;
            why = "a record claims more than its journal holds";
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Removes the path while it still names the open file.
    void remove() const {
        if (oxlet::posix::names_open_file(file_.get(), path_.c_str(), false)) ::unlink(path_.c_str());
    }

    oxlet::posix::Descriptor release() { return std::move(file_); }
    bool owned_by_this_user() const { return opened_.st_uid == ::geteuid(); }
    const std::string& path() const { return path_; }

private:
    bool acceptable(const struct stat& status, Rules rules) {
        if (S_ISLNK(status.st_mode)) {
            why = "a link";
        } else if (!S_ISREG(status.st_mode)) {
            why = "not a regular file";
        } else if (status.st_uid != ::geteuid() &&
                   !(rules.owner_may_be_directorys && status.st_uid == directory_.owner)) {
            why = "owned by another user";
        } else if (rules.journal_size && status.st_size < static_cast<off_t>(journal_header_size)) {
            why = "size not that of a journal";
        } else if (rules.journal_size &&
                   !journal_capacity_allowed(static_cast<std::uint64_t>(status.st_size) -
                                             journal_header_size)) {
            why = "size not that of a journal";
        }
        return !why;
    }

    std::string path_;
    const LogDirectory& directory_;
    oxlet::posix::Descriptor file_;
    struct stat opened_ {};
};

JournalScan::JournalScan(LogDirectory directory, std::string memory_place)
    : directory_(std::move(directory)), memory_place_(std::move(memory_place)) {}

void JournalScan::list() {
    listed_ = true;
    const std::string memory_prefix = fmt::format("oxlet.{:016x}.", directory_hash(directory_.path));
    const bool known = directory_.inode != 0;
    Rejected& memory = rejected();
    for (const bool in_memory : {true, false}) {
        if (!in_memory && !known) break;
        DIR* listing = ::opendir((in_memory ? memory_place_ : directory_.path).c_str());
        if (!listing) continue;
        struct stat status {};
        if (::fstat(::dirfd(listing), &status) != 0) {
            ::closedir(listing);
            continue;
        }
        const PlaceKey key{status.st_dev, status.st_ino};
        // Held while listing: what was left alone costs no more than its entry.
        std::lock_guard lock(memory.mutex);
        auto& remembered = memory.by_place[key];
        std::unordered_set<std::uint64_t> seen;
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (!name.starts_with("oxlet.")) continue;
            std::string_view tail = name.substr(6);
            bool mine = !in_memory;
            if (in_memory) {
                if (tail.size() < 17 || !hex_digits(tail.substr(0, 16), 16) || tail[16] != '.') continue;
                mine = name.starts_with(memory_prefix);
                tail.remove_prefix(17);
            }
            bool making = false;
            if (!journal_tail(tail, making)) continue;
            // Another directory's journal matters only to the removal of one whose directory is gone.
            const Candidate::Kind kind = making ? Candidate::making
                                         : mine ? Candidate::ours
                                                : Candidate::elsewhere;
            if (kind == Candidate::ours && !known) continue;
            const std::uint64_t listed = entry_key(name, entry->d_ino);
            if (!remembered.empty()) seen.insert(listed);
            if (!remembered.contains(listed))
                candidates_.push_back({in_memory, std::string(name), listed, kind, mine, key});
        }
        ::closedir(listing);
        std::erase_if(remembered, [&](std::uint64_t entry) { return !seen.contains(entry); });
    }
}

std::optional<DeadJournal> JournalScan::next() {
    try {
        return next_dead();
    } catch (const std::exception&) {
        // Out of memory, most likely: a later scan finds what is left.
        candidates_.clear();
        return std::nullopt;
    }
}

std::optional<DeadJournal> JournalScan::next_dead() {
    if (!listed_) list();
    while (next_ < candidates_.size()) {
        const Candidate& candidate = candidates_[next_++];
        JournalOpener opener(
            (candidate.in_memory ? memory_place_ : directory_.path) + "/" + candidate.name, directory_);
        std::optional<DeadJournal> dead;
        switch (candidate.kind) {
            case Candidate::ours:
                dead = take_ours(opener);
                break;
            case Candidate::making:
                remove_stale_making(opener);
                break;
            case Candidate::elsewhere:
                remove_if_directory_gone(opener);
                break;
        }
        if (opener.why) {
            if (candidate.reported) report(opener.path(), opener.why);
            Rejected& memory = rejected();
            std::lock_guard lock(memory.mutex);
            auto& remembered = memory.by_place[candidate.place_key];
            if (remembered.size() < most_remembered) remembered.insert(candidate.entry);
        }
        if (dead) return dead;
    }
    return std::nullopt;
}

namespace {

// Whether the log directory a header names is gone, as seen from its
// owner's mount namespace (elsewhere it may well be there): no longer at
// its path, or another directory there now (the logs cleared and made
// again). Its path and identity never change in a header, so an unlocked
// copy tells as well as a checked one.
bool directory_gone(const JournalHeader& header, std::string& directory) {
    const std::uint64_t here = mount_namespace();
    if (here == 0 || header.mount_namespace != here) return false;
    if (header.directory_length == 0 || header.directory_length > sizeof header.directory) return false;
    directory.assign(header.directory, header.directory_length);
    if (directory[0] != '/') return false;
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) return errno == ENOENT;
    // Something there that is not identified (another user's link, a file)
    // may be what a link led to before: not taken for gone.
    const LogDirectory now = identify(directory);
    return header.directory_inode != 0 && now.inode != 0 &&
           (now.device != header.directory_device || now.inode != header.directory_inode);
}

// Removes a dead journal of this user whose log directory is gone (its
// lock held, its header checked), with one line on stderr.
void remove_orphan(JournalOpener& opener, const JournalHeader& header, const std::string& directory) {
    Recovered recovered;
    opener.read_records(header, recovered);
    std::fprintf(
        stderr,
        "[oxlet log] removed the journal %s: its log directory %s no longer exists, and with it "
        "%zu log records of process %lld\n",
        opener.path().c_str(), directory.c_str(), recovered.records.records.size(),
        static_cast<long long>(header.pid));
    opener.remove();
}

}  // namespace

std::optional<DeadJournal> JournalScan::take_ours(JournalOpener& opener) {
    JournalHeader header;
    if (!opener.open_locked({true, true}) || !opener.read_header(header)) return std::nullopt;
    if (!opener.names(header, directory_)) {
        // Of the directory that was here before the logs were cleared.
        std::string directory;
        if (opener.owned_by_this_user() && directory_gone(header, directory)) {
            remove_orphan(opener, header, directory);
        } else {
            opener.why = "belongs to another log directory";
        }
        return std::nullopt;
    }
    DeadJournal dead(opener.path(), oxlet::posix::Descriptor());
    if (!opener.read_records(header, dead.recovered_))
        return std::nullopt;  // no memory now: a later scan
    dead.file_ = opener.release();
    return dead;
}

void JournalScan::remove_stale_making(JournalOpener& opener) {
    // Holds no record: its maker names a journal only once it is whole.
    struct stat named {};
    if (!opener.examine(named, {false, false})) return;
    // The clock's own unit: microseconds with some standard libraries.
    const auto made = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(named.st_mtim.tv_sec) +
            std::chrono::nanoseconds(named.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - made < stale_making) return;
    if (opener.open_locked({false, false})) opener.remove();
}

void JournalScan::remove_if_directory_gone(JournalOpener& opener) {
    // Looked at without its lock: the lock of a dead journal is its own
    // directory's recoverers' to take, and a scan there that found it held
    // by this look would pass it over.
    JournalHeader header;
    if (!opener.open({false, true}) || !opener.peek_header(header)) return;
    if (header.directory_length > 0 && header.directory_length <= sizeof header.directory &&
        header.directory[0] != '/') {
        opener.why = "names no absolute log directory";
        return;
    }
    std::string directory;
    if (!directory_gone(header, directory)) return;
    // Its directory is gone: removed only once its owner has ended, as its
    // checked header says.
    std::string checked;
    if (!opener.lock() || !opener.read_header(header) || !directory_gone(header, checked) ||
        checked != directory) {
        return;
    }
    remove_orphan(opener, header, directory);
}

}  // namespace logging

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <sys/stat.h>

// Updating a file so that concurrent updates are serialised and readers and a
// crash only ever see the old or the new content.
namespace oxlet::trimvault {

struct ReplaceOptions {
    // fsync the new file before the rename and the directory after it. Off
    // only for measuring what durability costs.
    bool flush_to_disk = true;
    // Replace by exchanging the new file with the target where the file
    // system can. Off only for testing and measuring the fallback.
    bool exchange = true;
    // Called under the lock right after the comparison that precedes the
    // exchange (or the plain rename); only tests set it, to replace the file
    // there as another program would.
    std::function<void()> before_rename;
};

// What tells one version of a file from another: a program that replaces the
// file renames a new one over it (another inode), one that rewrites it in
// place changes its size or modification time.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    static FileStamp of(const struct stat& status);
    bool operator==(const FileStamp& other) const;
};

// One update of a file: holds the file's update lock from construction to
// destruction, so that whatever is read between the two is what `replace`
// replaces; no other update of the same file (from any process or thread)
// runs in between. Readers take no lock.
//
// The lock is an exclusive flock on ".<name>.lock" beside the file (beside
// the final target of a symbolic link). The lock file is created with the
// file's permission bits and owner and is never removed: a process that
// opened the old one would otherwise lock a file nobody else locks. A
// process that dies holding the lock releases it.
//
// The new content is written to ".<name>.tmp" beside the target (created
// 0600, exclusively, never through a link), flushed, given the old file's
// mode (and owner and group where the process may set them: as root; a user
// keeps the group where they belong to it, and the file becomes theirs) and
// put in place. Under the lock, a temporary left at that name can only come
// from a killed update and is removed; if it cannot be (planted by another
// user in a shared directory), a random name is used instead.
//
// Programs that take no lock (an editor saving by write and rename) never
// lose a file to an update: the target is compared with the version read,
// then the new file is exchanged with it in one step (renameat2
// RENAME_EXCHANGE) and what came out is compared again; another program's
// file is exchanged back. A new file is put where there was none only if
// there is still none (RENAME_NOREPLACE). Where the file system or the
// kernel has neither (vfat before Linux 6.0, exFAT, NFS, some FUSE and
// overlay file systems, kernels before 3.15), only the first comparison is
// made, right before a plain rename, and another program's rename can land
// in between and be overwritten. A program that rewrites the file in place
// can lose what it writes after the comparison either way. A crash right
// after an exchange that brought out another program's file leaves it at
// the temporary name, which the next update removes.
//
// Errors are std::runtime_error naming the file and the system's reason; the
// old file is then untouched and no temporary file is left, except where the
// message says otherwise ("replaced, but ...", or where another program's
// file is kept when it could not be exchanged back).
class AtomicFile {
public:
    // Longest wait for another update's lock while its holder neither runs
    // nor completes an update: longer than an SD card's fsync (a few hundred
    // milliseconds), short enough that a stopped or stuck holder does not
    // freeze the caller for long.
    static constexpr std::chrono::milliseconds lock_wait{1000};

    // Waits for the lock in turn with other updates of `path`, however many,
    // as long as they make progress: an update completes, or the process
    // holding the lock runs (its CPU time grows; read from /proc, where a
    // holder in another PID namespace cannot be seen and only completions
    // count). Once `lock_wait` passes with neither (a stopped holder, one
    // blocked on a stalled disk), throws std::runtime_error naming the file
    // and saying that another process is storing.
    explicit AtomicFile(const std::filesystem::path& path, ReplaceOptions options = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Replaces the content of the file with `text`, if the path names the
    // version `read` (no file, when `read.exists` is false) when the new
    // file takes its place; returns false, and leaves whatever another
    // program put there, when it does not. The caller keeps the file it read
    // open until this returns, so that no other file can take its inode
    // number meanwhile. A file without any write permission bit is never
    // replaced, not even by root; neither is one the caller may not write.
    bool replace(std::string_view text, const FileStamp& read);

private:
    std::filesystem::path path_;
    std::filesystem::path target_;
    ReplaceOptions options_;
    int lock_fd_ = -1;
};

}  // namespace oxlet::trimvault

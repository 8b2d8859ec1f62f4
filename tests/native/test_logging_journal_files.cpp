// Journal files: making and naming them, recovering those of ended
// processes, and leaving alone whatever else lies at their names. A
// directory of the test stands for /dev/shm, so that no other user's files
// there play a part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "TempDirectory.hpp"
#include "logging/JournalFiles.hpp"

namespace fs = std::filesystem;

namespace {

// Ring bytes of each journal made here. Cases below are built from it: an offset of 64 times this
// lies past the ring, and a file with twice this after the header has a size some journal could
// have, only not this one.
constexpr std::size_t capacity = 4096;

// Returns the path it was given, so that a const member can be initialised with a directory that
// already exists.
fs::path made(const fs::path& directory) {
    fs::create_directories(directory);
    return directory;
}

// The members are initialised in the order they are declared, and each needs those before it:
// `root` gives the place for `shm` and `logs`, and `logs` must exist before `identify` looks at
// it. Keep that order when adding one.
struct JournalFiles : ::testing::Test {
    TempDirectory root;
    const fs::path shm = made(root.path() / "shm");
    const fs::path logs = made(root.path() / "logs");
    const logging::LogDirectory directory = logging::identify(logs.string());

    // A name at which the scan looks for journals of `directory`, in the memory place.
    fs::path journal_name(const std::string& random = "0123456789abcdef") const {
        // The hash of the log directory's path stands in the name, so a file planted here is met
        // by a scan for `logs`. The pid 77 is only text; a test that needs several names at once
        // passes another random part.
        return shm / fmt::format("oxlet.{:016x}.77.{}.journal", logging::directory_hash(logs.string()),
                                 random);
    }

    // Makes a journal for `of` holding `lines`, and ends its owner (drops its lock).
    fs::path dead_journal(const logging::LogDirectory& of, const std::vector<std::string>& lines) const {
        // The journal is a local: the path is copied into the result first, then its destructor
        // drops the lock. The file stays, as `remove()` is not called, and that is what a scan
        // takes for a dead journal.
        logging::OwnJournal journal(capacity, shm.string());
        journal.open(of);
        for (const std::string& line : lines) journal.ring().append(line.data(), line.size());
        return journal.path();
    }

    // A record holds only where it ends in the shared text, so each begins where the one before
    // ended. For "one", "two", "three" the ends are 3, 6 and 11, which gives the spans 0-3, 3-6
    // and 6-11.
    std::vector<std::string> recovered_lines(logging::DeadJournal& dead) const {
        std::vector<std::string> out;
        const logging::Batch& batch = dead.recovered().records;
        std::size_t begin = 0;
        for (const auto& record : batch.records) {
            out.emplace_back(batch.text.data() + begin, record.end - begin);
            begin = record.end;
        }
        return out;
    }

    // What one whole scan hands out, and what it says on stderr.
    std::vector<std::vector<std::string>> scan(std::string* said = nullptr) const {
        ::testing::internal::CaptureStderr();
        // Made after the capture starts, so that whatever the constructor reports is caught too.
        logging::JournalScan scanner(directory, shm.string());
        std::vector<std::vector<std::string>> found;
        // `dead` is destroyed at the end of each pass, before `next()` is called again, so one
        // journal is held at a time. None is removed here: a journal handed out stays on disk for
        // a later scan.
        while (std::optional<logging::DeadJournal> dead = scanner.next())
            found.push_back(recovered_lines(*dead));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Assigned, not appended, so a test can pass the same string to several scans and see only
        // what the last one said.
        if (said) *said = err;
        return found;
    }
};

// Steps on by one character after a match, so overlapping matches count too: "aa" is in "aaa"
// twice. The tests compare with 1 to catch a message said twice as well as one not said.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(JournalFiles, AJournalIsNamedByPidAndARandomPartAndLockedForItsOwnersLife) {
    logging::OwnJournal first(capacity, shm.string());
    logging::OwnJournal second(capacity, shm.string());
    first.open(directory);
    second.open(directory);
    // fmt takes doubled braces for plain ones, so `{{16}}` reaches the regex as `{16}`: exactly
    // sixteen hex digits for the random part. The pid is that of this process, which owns both
    // journals.
    const std::regex name(fmt::format("oxlet\\.{:016x}\\.{}\\.[0-9a-f]{{16}}\\.journal",
                                      logging::directory_hash(logs.string()), ::getpid()));
    EXPECT_TRUE(std::regex_match(fs::path(first.path()).filename().string(), name)) << first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(fs::status(first.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A flock belongs to the open file description, not to the process. Opening the path again
    // gives a second description, so the lock conflicts even though the owner is in this same
    // process.
    const oxlet::posix::Descriptor other(::open(first.path().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(scan().empty());                                                         // both live
    EXPECT_EQ(std::distance(fs::directory_iterator(shm), fs::directory_iterator()), 2);  // no .tmp left
    // Copied first, so the check after `remove()` does not rest on what `path()` returns by then.
    const std::string made = first.path();
    first.remove();
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(second.path()));
}

TEST_F(JournalFiles, WithoutTheMemoryPlaceTheJournalIsInTheLogDirectoryElseInMemoryAndSaidSo) {
    // Here `in` is only the last part of the parent directory's path, "logs", since the root
    // differs from run to run.
    struct Case {
        const char* name;
        fs::path memory_place;
        fs::path log_directory;
        const char* in;  // where the journal is made, empty: memory only
    };
    const std::vector<Case> cases = {
        {"memory place missing", root.path() / "none", logs, "logs"},
        {"both missing", root.path() / "none", root.path() / "gone", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        logging::OwnJournal journal(capacity, test.memory_place.string());
        ::testing::internal::CaptureStderr();
        // In the second case the log directory does not exist either, so `identify` is given a
        // missing path. `open` must still leave a usable journal, as a process has to be able to
        // log without any file.
        journal.open(logging::identify(test.log_directory.string()));
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(journal.is_open());
        journal.ring().append("kept", 4);
        // Four bytes of line and the eight of the frame make 12, rounded up to a multiple of 8:
        // 16. The ring works the same whether or not a file is behind it.
        EXPECT_EQ(journal.ring().used(), 16u);
        if (*test.in) {
            EXPECT_EQ(fs::path(journal.path()).parent_path().filename(), test.in);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(journal.path(), "");
            EXPECT_EQ(count_of(said, "[oxlet log] cannot make the journal "), 1u) << said;
        }
    }
}

TEST_F(JournalFiles, ADeadJournalIsRecoveredWithItsRecordsAndItsProgressSurvivesAReopen) {
    const fs::path path = dead_journal(directory, {"one", "two", "three"});
    {
        // The block ends the first recoverer: leaving it destroys `dead` and drops the lock,
        // without which the second scanner would pass the journal over.
        logging::JournalScan scanner(directory, shm.string());
        std::optional<logging::DeadJournal> dead = scanner.next();
        ASSERT_TRUE(dead);
        EXPECT_EQ(recovered_lines(*dead), (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(dead->recovered().pid, ::getpid());
        EXPECT_EQ(dead->recovered().appending, 0u);
        // Locked while held: another scan passes it over.
        EXPECT_TRUE(scan().empty());
        // A reference into what `dead` holds, so it is good only as long as `dead` is. The tags
        // name records to `release` and `mark_append`.
        const auto& records = dead->recovered().records.records;
        // Each call writes progress into the journal itself, not only into this object. "one" is
        // released as written out, and "two" is announced as being appended at the given place, as
        // if the recoverer ended in the middle of that append.
        ASSERT_TRUE(dead->release(records[0].tag));
        ASSERT_TRUE(dead->mark_append(records[1].tag, logging::AppendPlace{5, 6, 7}));
    }  // the recoverer ends here
    logging::JournalScan scanner(directory, shm.string());
    std::optional<logging::DeadJournal> dead = scanner.next();
    ASSERT_TRUE(dead);
    EXPECT_EQ(recovered_lines(*dead), (std::vector<std::string>{"two", "three"}));
    // Counts the records at the front which the announced append covers. It was marked up to the
    // tag of "two", and "one" is already released, so only "two" is left in doubt: 1.
    EXPECT_EQ(dead->recovered().appending, 1u);
    EXPECT_EQ(dead->recovered().place.offset, 7u);
    dead->remove();
    EXPECT_FALSE(fs::exists(path));
    // The same scanner goes on after the removal and finds nothing more.
    EXPECT_FALSE(scanner.next());
}

TEST_F(JournalFiles, ADeadJournalIsRemovedOnlyWhileItsPathNamesIt) {
    const fs::path path = dead_journal(directory, {"one"});
    logging::JournalScan scanner(directory, shm.string());
    std::optional<logging::DeadJournal> dead = scanner.next();
    ASSERT_TRUE(dead);
    const fs::path other = root.path() / "other";
    std::ofstream(other) << "not the journal";
    // The rename puts another file at the path while `dead` still holds the old one open. Removing
    // by path alone would now delete a file that is not the journal.
    fs::rename(other, path);
    dead->remove();
    EXPECT_EQ(read_file(path), "not the journal");
}

TEST_F(JournalFiles, AJournalWhoseLogDirectoryWasMadeAgainNamesTheNewOne) {
    logging::OwnJournal journal(capacity, shm.string());
    journal.open(directory);
    journal.ring().append("kept", 4);
    fs::rename(logs, root.path() / "logs.old");  // kept, so that the new one has another inode
    fs::create_directory(logs);
    const logging::LogDirectory again = logging::identify(logs.string());
    // Without this the journal would still name the old directory's inode, and a scan for the new
    // one would take it for a journal of a directory that is gone, and remove it with its record.
    journal.belongs_to(again);
    journal.abandon();  // as if it had died
    logging::JournalScan scanner(again, shm.string());
    std::optional<logging::DeadJournal> dead = scanner.next();
    ASSERT_TRUE(dead);
    EXPECT_EQ(recovered_lines(*dead), std::vector<std::string>{"kept"});
}

TEST_F(JournalFiles, ALiveJournalIsPassedOverQuietlyAndRecoveredOnceItsOwnerEnds) {
    std::string said;
    // An optional, so that `reset()` can end the owner at a chosen point in the middle of the
    // test.
    std::optional<logging::OwnJournal> live(std::in_place, capacity, shm.string());
    live->open(directory);
    live->ring().append("later", 5);
    EXPECT_TRUE(scan(&said).empty());
    EXPECT_EQ(said, "");
    live.reset();
    EXPECT_EQ(scan(), (std::vector<std::vector<std::string>>{{"later"}}));
}

// Files planted at the names the scan looks at. Each is left alone (still
// there), reported once, and not read again: a second scan, after the file
// was made a whole journal of ours in place, neither reports nor takes it.
TEST_F(JournalFiles, FilesThatAreNotTrustworthyJournalsAreLeftAloneReportedOnceAndNotReadAgain) {
    // Builds a whole, valid journal and moves it to the name under test, so that each case then
    // spoils one thing only. With `of` another directory, the name's hash and the header disagree.
    const auto valid_image = [&](const fs::path& at, const logging::LogDirectory& of) {
        fs::rename(dead_journal(of, {"foreign"}), at);
    };
    // Overwrites one eight-byte header field in place, in the machine's own byte order. ASSERT_EQ
    // returns from the function on failure, which works only in one returning void, as this lambda
    // does.
    const auto set_field = [](const fs::path& at, std::size_t offset, std::uint64_t value) {
        const oxlet::posix::Descriptor file(::open(at.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(file.get(), &value, sizeof value, static_cast<off_t>(offset)), 8);
    };
    struct Planted {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::function<void(const fs::path&)>
            make_whole;  // made a journal of ours in place, if it can be
        const char* why;
        bool needs_root = false;
    };
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<Planted> cases = {
        {"huge sparse file, a valid header first",
         [&](const fs::path& at) {
             valid_image(at, directory);
             // A sparse file of 1 TiB, which takes hardly any disk space. Its header is valid, so
             // the size alone must refuse it before anything is mapped or read by that size.
             fs::resize_file(at, std::uintmax_t{1} << 40);
         },
         {},
         "size not that of a journal"},
        {"size of another capacity than its header's",
         [&](const fs::path& at) {
             valid_image(at, directory);
             fs::resize_file(at, logging::journal_header_size + 2 * capacity);
         },
         {},
         "size not what its header allows"},
        {"empty file",
         [](const fs::path& at) { std::ofstream(at).close(); },
         {},
         "size not that of a journal"},
        {"offsets past the capacity",
         [&](const fs::path& at) {
             valid_image(at, directory);
             // 262144 bytes written, with none written out, cannot be waiting in a ring of 4096.
             // Putting back 16 makes the header right again: "foreign" takes 7 bytes and 8 of
             // frame, rounded up to 16.
             set_field(at, offsetof(logging::JournalHeader, written), 64 * capacity);
         },
         [&](const fs::path& at) { set_field(at, offsetof(logging::JournalHeader, written), 16); },
         "offsets past the capacity"},
        {"header naming another log directory",
         [&](const fs::path& at) { valid_image(at, logging::identify(elsewhere.string())); },
         {},
         "belongs to another log directory"},
        {"directory", [](const fs::path& at) { fs::create_directory(at); }, {}, "not a regular file"},
        {"FIFO",
         [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         {},
         "not a regular file"},
        {"link to a journal",
         [&](const fs::path& at) {
             // Lies outside `shm`, so the scan can meet the journal only through the link.
             const fs::path target = root.path() / "target.journal";
             valid_image(target, directory);
             fs::create_symlink(target, at);
         },
         {},
         "a link"},
        {"another user's journal",
         [&](const fs::path& at) {
             valid_image(at, directory);
             // Giving a file to another user needs root, hence `needs_root`. Making it whole gives
             // it back to uid 0, which is this process's own user whenever the case runs.
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         [](const fs::path& at) { ASSERT_EQ(::chown(at.c_str(), 0, 0), 0); }, "owned by another user",
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Planted& test = cases[i];
        SCOPED_TRACE(test.name);
        if (test.needs_root && ::geteuid() != 0) continue;
        // A name for each case. What the process remembers of a refused file outlives the scanner,
        // as the silent second scan shows, so a shared name could let one case hide the next.
        const fs::path at = journal_name(fmt::format("{:016x}", i));
        test.plant(at);
        std::string said;
        EXPECT_TRUE(scan(&said).empty());
        EXPECT_EQ(count_of(said, "[oxlet log] left alone " + at.string() + ": " + test.why + "\n"), 1u)
            << said;
        // Looks at the entry itself without following it, so for the link it is the link that must
        // still be there, not its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
        // An empty function tests false: some of the planted files cannot be made whole by a
        // change in place.
        if (test.make_whole) test.make_whole(at);
        EXPECT_TRUE(scan(&said).empty());
        EXPECT_EQ(said, "");
        // The planted entry may be a directory. For a link this removes the link and not what it
        // points to.
        fs::remove_all(at);
    }
    // The same in the log directory, where journals are made when /dev/shm cannot take them.
    const fs::path in_logs = logs / "oxlet.77.0123456789abcdef.journal";
    std::ofstream(in_logs).close();
    std::string said;
    EXPECT_TRUE(scan(&said).empty());
    EXPECT_EQ(count_of(said, "[oxlet log] left alone " + in_logs.string() + ": "), 1u) << said;
}

// In a child, whose reports are its own: the first of many are said, then that the rest are not.
TEST_F(JournalFiles, ReportsOfFilesLeftAloneAreCapped) {
    const auto plant_and_scan = [&] {
        // A hundred empty files, well above the cap. The expected output is 16 plain reports and a
        // 17th that also says the rest are not reported, with nothing after it.
        for (int i = 0; i < 100; ++i) std::ofstream(journal_name(fmt::format("{:016x}", i))).close();
        logging::JournalScan scanner(directory, shm.string());
        while (scanner.next()) {
        }
        // EXPECT_EXIT needs the statement to end the process. `std::exit` does not destroy the
        // fixture, so the child leaves the temporary directory to the parent.
        std::exit(0);
    };
    EXPECT_EXIT(plant_and_scan(), ::testing::ExitedWithCode(0),
                "^(\\[oxlet log\\] left alone [^\n]*: size not that of a journal\n){16}"
                "\\[oxlet log\\] left alone [^\n]*; further files left alone are not reported\n$");
}

TEST_F(JournalFiles, ADeadJournalWhoseLogDirectoryIsGoneIsRemovedAndSaidSo) {
    const fs::path gone = root.path() / "gone";
    fs::create_directories(gone);
    const fs::path orphan = dead_journal(logging::identify(gone.string()), {"a", "b", "c"});
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path kept = dead_journal(logging::identify(elsewhere.string()), {"d"});
    const fs::path other_namespace = dead_journal(logging::identify(gone.string()), {"e"});
    // Any value but our own will do: it makes the header claim an owner that saw other mounts, for
    // which a path missing here proves nothing.
    const std::uint64_t there = logging::mount_namespace() + 1;
    const oxlet::posix::Descriptor file(::open(other_namespace.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(
        ::pwrite(file.get(), &there, sizeof there, offsetof(logging::JournalHeader, mount_namespace)),
        8);
    // Only now, as `identify` needed the directory for both journals. They lie in `shm`, so the
    // directory is empty and a plain remove is enough.
    fs::remove(gone);
    std::string said;
    // The scan is for `directory`, to which none of these journals belongs: it hands out nothing,
    // yet clears away the orphan it passes.
    EXPECT_TRUE(scan(&said).empty());
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_EQ(
        count_of(said, fmt::format("removed the journal {}: its log directory {} no longer exists, and "
                                   "with it 3 log records",
                                   orphan.string(), gone.string())),
        1u)
        << said;
    EXPECT_TRUE(fs::exists(kept));  // its directory is there: its next process recovers it
    EXPECT_TRUE(
        fs::exists(other_namespace));  // its directory may be there, seen from its owner's namespace
}

// The logs cleared while no process ran (the directory removed and made
// again): a dead journal of the old directory is no journal of the new one,
// and is removed like one whose directory is gone, by a scan of the new
// directory as by one of another.
TEST_F(JournalFiles, ADeadJournalWhoseLogDirectoryWasMadeAgainIsRemoved) {
    const fs::path cleared = root.path() / "cleared";
    fs::create_directories(cleared);
    const logging::LogDirectory before = logging::identify(cleared.string());
    const fs::path orphan = dead_journal(before, {"a", "b"});
    fs::remove(cleared);
    // A file system may give a freed inode number to the next directory made. This one is there to
    // take it, so that `cleared` gets another; where that fails, the test skips, as the two
    // directories could not be told apart by inode.
    fs::create_directories(root.path() / "keeps the old inode in use");
    fs::create_directories(cleared);
    const logging::LogDirectory again = logging::identify(cleared.string());
    if (again.inode == before.inode) GTEST_SKIP() << "the new directory got the old one's inode";
    for (const logging::LogDirectory& of : {again, directory}) {
        logging::JournalScan scanner(of, shm.string());
        while (scanner.next()) {
        }
    }
    EXPECT_FALSE(fs::exists(orphan));
}

// A log directory reached through this user's own link is identified by
// what the link leads to: a scan of another directory does not take the
// link's own inode for a directory made again.
TEST_F(JournalFiles, ADeadJournalOfADirectoryReachedThroughOwnLinkIsNotTakenForGone) {
    const fs::path target = root.path() / "target";
    const fs::path linked = root.path() / "linked";
    fs::create_directories(target);
    fs::create_directory_symlink(target, linked);
    const logging::LogDirectory through = logging::identify(linked.string());
    // Were both inodes 0, the comparison below would hold without showing that the link was
    // followed.
    ASSERT_NE(through.inode, 0u);
    EXPECT_EQ(through.inode, logging::identify(target.string()).inode);
    const fs::path kept = dead_journal(through, {"a"});
    {
        logging::JournalScan scanner(directory, shm.string());
        while (scanner.next()) {
        }
    }
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(JournalFiles, AnUnfinishedJournalOfAnEndedMakerIsRemovedOnceOld) {
    struct Case {
        const char* name;
        int age_seconds;
        bool locked;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"old", 60, false, true},
        {"young", 0, false, false},
        {"old but locked", 60, true, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path at = fs::path(journal_name().string() + ".tmp");
        const oxlet::posix::Descriptor file(::open(at.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // The lock is held through `file` until the end of the pass, so it is in force during the
        // scan. In the other cases the file is open as well, which shows that only the lock
        // protects it.
        if (test.locked) {
            ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
        }
        // Sets access and modification time back by the age, in place of waiting a minute. It has
        // to come after the file is made, which stamps it with the present time.
        const timespec times[2] = {{::time(nullptr) - test.age_seconds, 0},
                                   {::time(nullptr) - test.age_seconds, 0}};
        ASSERT_EQ(::futimens(file.get(), times), 0);
        scan();
        EXPECT_EQ(fs::exists(at), !test.removed);
        // Does nothing if the scan already removed the file. Otherwise it clears the name, so that
        // the next case makes a new one.
        fs::remove(at);
    }
}

}  // namespace

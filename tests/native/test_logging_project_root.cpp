/*
 * Checks how the project root is found and how source paths are cut against it. find_project_root
 * starts at the working directory, so the tests build real directory trees and enter them before
 * they call it. relative_source_path keeps the first root it finds, which makes the order of calls
 * in its test matter, and shorten_source_path works on top of that same root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDirectory.hpp"
#include "logging/PatternFlags.hpp"
#include "logging/ProjectRoot.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& file) { std::ofstream(file).put('\n'); }

// Walks up as far as the file system root, whose parent_path is itself; without the break the loop
// would not end there. The error_code overload makes an unreadable directory count as one without
// a marker instead of throwing.
bool any_marker_above(fs::path dir) {
    for (; !dir.empty(); dir = dir.parent_path()) {
        for (const char* marker : {".git", "vantor.project.yml", ".vantor"}) {
            std::error_code ec;
            if (fs::exists(dir / marker, ec)) return true;
        }
        if (dir == dir.root_path()) break;
    }
    return false;
}

// The working directory must be changed before the search and stay so while it runs, hence the
// named object. "<absent>" cannot be mistaken for one of the expected paths.
std::string root_seen_from(const fs::path& dir) {
    WorkingDirectory cwd(dir);
    const auto root = logging::find_project_root();
    return root ? *root : "<absent>";
}

}  // namespace

TEST(FindProjectRoot, NearestDirectoryWithAnyMarker) {
    TempDirectory tmp;
    const fs::path robot = tmp.path() / "robot";
    fs::create_directories(robot / "src" / "deep");
    fs::create_directory(robot / ".git");
    EXPECT_EQ(root_seen_from(robot / "src" / "deep"), robot.string());
    EXPECT_EQ(root_seen_from(robot), robot.string());

    // A nearer marker of any kind and any entry type wins.
    touch(robot / "src" / "vantor.project.yml");
    EXPECT_EQ(root_seen_from(robot / "src" / "deep"), (robot / "src").string());
    // A marker in the starting directory itself beats the one in src, one level up.
    fs::create_directories(robot / "src" / "deep" / ".vantor" / "logs");
    EXPECT_EQ(root_seen_from(robot / "src" / "deep"), (robot / "src" / "deep").string());

    // Both markers in one directory: it is the root whatever the order.
    touch(robot / "vantor.project.yml");
    EXPECT_EQ(root_seen_from(robot), robot.string());
}

TEST(FindProjectRoot, BrokenLinkIsNoMarkerAndNoMarkerMeansWorkingDirectory) {
    TempDirectory tmp;
    // With a real marker above the temporary directory, the search would find that one and the
    // fallback could not be observed.
    if (any_marker_above(tmp.path())) GTEST_SKIP() << "a project marker lies above " << tmp.path();
    const fs::path work = tmp.path() / "a" / "b";
    fs::create_directories(work);
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "a" / ".git");
    EXPECT_EQ(root_seen_from(work), work.string());

    // A link to an existing directory counts.
    fs::create_directory(tmp.path() / "target");
    fs::create_directory_symlink(tmp.path() / "target", tmp.path() / ".vantor");
    // The broken a/.git is still passed on the way up from a/b, and the search goes on to the
    // linked .vantor above it.
    EXPECT_EQ(root_seen_from(work), tmp.path().string());
}

// The cut is made on the text, at a segment boundary: "/home/me/robot2" begins with the root, but
// the next character is '2' and not '/', so it stays whole. Letter case counts, and the root
// itself becomes ".".
TEST(RelativeToRoot, OnlyPathsBelowTheRootAreCut) {
    const std::string root = "/home/me/robot";
    const struct {
        const char* text;
        const char* relative;
    } cases[] = {
        {"/home/me/robot/src/main.py", "src/main.py"},
        {"/home/me/robot", "."},
        {"/home/me/robot/", ""},
        {"/home/me/robot2/a.py", "/home/me/robot2/a.py"},
        {"/home/me/Robot/a.py", "/home/me/Robot/a.py"},
        {"/home/me", "/home/me"},
        {"src/main.py", "src/main.py"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::relative_to_root(c.text, root), c.relative) << c.text;
    // An empty root cuts nothing; taken as a prefix, it would turn "/a.py" into "a.py".
    EXPECT_EQ(logging::relative_to_root("/a.py", ""), "/a.py");
}

// The root is searched once, on the first absolute path, and then kept.
TEST(RelativeSourcePath, RootFoundOnceFromTheWorkingDirectory) {
    // The root is kept for the rest of the process, so the first absolute path passed in the
    // process has to be the one below.
    TempDirectory tmp;
    const fs::path robot = tmp.path() / "robot";
    fs::create_directories(robot / "src");
    fs::create_directory(robot / ".git");
    const std::string root = robot.string();
    {
        WorkingDirectory cwd(robot / "src");
        EXPECT_EQ(logging::relative_source_path(nullptr), "");
        EXPECT_EQ(logging::relative_source_path("a\\b.py"), "a/b.py");  // no search yet
        // The search starts in robot/src and finds .git one level up, so the path keeps its "src/"
        // part.
        EXPECT_EQ(logging::relative_source_path((root + "/src/main.py").c_str()), "src/main.py");
    }
    // Changing directory afterwards does not move the root.
    WorkingDirectory elsewhere(tmp.path());
    const struct {
        std::string path;
        std::string relative;
    } cases[] = {
        {root + "/src/main.py", "src/main.py"},
        {root, "."},
        {tmp.path().string() + "/robot2/a.py", tmp.path().string() + "/robot2/a.py"},
        {"C:\\work\\a.py", "C:/work/a.py"},
        {"\\\\server\\share\\a.py", "//server/share/a.py"},
        {"src\\x.py", "src/x.py"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logging::relative_source_path(c.path.c_str()), c.relative) << c.path;

    // Short names of absolute paths go through the same root.
    const struct {
        std::string path;
        std::string short_name;
    } names[] = {
        {root + "/oxlet/drive.py", "drive.py"},
        {root + "/oxlet/step/", "s"},
        {root + "/src/utils/fused_odometry", "s.u.fused_odometry"},
        {"/srv/myoxlet/run.py", "run.py"},
        {"/x/oxlet/", ""},
        {"/opt/tools/check.py", "o.t.check.py"},
    };
    // Paths below the root are cut before they are shortened, so the directories above it add no
    // initials. "/opt/tools/check.py" lies outside and keeps one initial per directory, while the
    // empty segment before its first slash gives none.
    for (const auto& c : names) {
        spdlog::memory_buf_t buf;
        logging::shorten_source_path(c.path.c_str(), buf);
        EXPECT_EQ(std::string(buf.data(), buf.size()), c.short_name) << c.path;
    }
}

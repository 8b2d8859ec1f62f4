/*
 * Finds the project directory and cuts it off source paths. relative_source_path converts the
 * slashes and returns a relative path at once; only an absolute one needs the root, which the
 * first such call finds by walking up from the working directory.
 */
#include "logging/ProjectRoot.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace logging {

namespace {

constexpr const char* project_markers[] = {".git", "vantor.project.yml", ".vantor"};

bool has_marker(const fs::path& dir) {
    for (const char* marker : project_markers) {
        std::error_code ec;
        // A failed query (permissions, broken link) is no marker.
        if (fs::exists(dir / marker, ec) && !ec) return true;
    }
    return false;
}

// Kept for the life of the process: moving the working directory later does
// not move the root.
const std::optional<std::string>& project_root() {
    // Initialized once even when several threads get here together; an absent result is kept too
    // and not searched for again.
    static const std::optional<std::string> root = find_project_root();
    return root;
}

}  // namespace

std::string generic_path(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::optional<std::string> find_project_root() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;

    const fs::path start = cwd.lexically_normal();
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        if (has_marker(dir)) return generic_path(dir.string());
        // The parent of the root path is the root path itself, so without this break the loop
        // would never end.
        if (dir == dir.root_path()) break;
    }
    return generic_path(start.string());
}

std::string relative_to_root(std::string text, std::string_view root) {
    if (text.empty() || text.front() != '/' || root.empty()) return text;
    const std::string_view view(text);
    // The slash after the prefix must match too: with root "/a/b", "/a/b/c.cpp" becomes "c.cpp"
    // while "/a/bc/x" stays whole.
    if (view.size() > root.size() && view.substr(0, root.size()) == root && view[root.size()] == '/') {
        return text.substr(root.size() + 1);
    }
    if (view == root) return ".";
    return text;
}

std::string relative_source_path(const char* path) {
    std::string text = generic_path(path ? path : "");
    if (text.empty() || text.front() != '/') return text;
    const auto& root = project_root();
    if (!root) return text;
    return relative_to_root(std::move(text), *root);
}

}  // namespace logging

#pragma once

#include <optional>
#include <string>
#include <string_view>

// The project a source file belongs to, so that log lines can name the file
// relative to it.
namespace logging {

// Walks up from the working directory to the first directory holding ".git",
// "vantor.project.yml" or ".vantor" and returns it in generic form ('/' only,
// no trailing '/'). With no marker up to the file-system root the working
// directory itself is the root; absent only if the working directory is unknown.
std::optional<std::string> find_project_root();

// `path` with every backslash turned into '/'.
std::string generic_path(std::string_view path);

// The part of `text` (already generic) below `root`: "." for the root itself,
// `text` unchanged when it is not absolute or lies elsewhere.
std::string relative_to_root(std::string text, std::string_view root);

// Generic form of `path` made relative to the project root, which is searched
// once per process on the first absolute path and then kept. Null reads as "".
std::string relative_source_path(const char* path);

}  // namespace logging

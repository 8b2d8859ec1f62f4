#pragma once

#include <filesystem>
#include <string_view>

// Replacing a file so that readers and a crash only ever see the old or the
// new content: write a temporary file beside it, flush, rename over it.
namespace oxlet::trimvault {

struct ReplaceOptions {
    // fsync the new file before the rename and the directory after it. Off
    // only for measuring what durability costs.
    bool flush_to_disk = true;
};

// Replaces the content of `path` with `text`. A symbolic link stays and its
// final target is replaced; an existing file keeps its permission bits (and,
// where allowed, its owner). A read-only existing file is never replaced.
// Throws std::runtime_error naming `path` and the system's reason on any
// failure; the old file is then untouched and no temporary file is left.
void replace_file_contents(const std::filesystem::path& path, std::string_view text,
                           const ReplaceOptions& options = {});

}  // namespace oxlet::trimvault

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <spdlog/common.h>

// What the log's layers hand each other: whole lines, and where an append goes.
namespace logging {

// Whole lines to append, in order.
struct Batch {
    struct Record {
        std::size_t end;        // offset in `text` just past the record's line
        std::uint64_t tag = 0;  // the caller's own mark of the record
    };
    spdlog::memory_buf_t text;
    std::vector<Record> records;

    void clear() {
        text.clear();
        records.clear();
    }
};

// Where an append goes: the file (device, inode) and its offset there.
struct AppendPlace {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
};

}  // namespace logging

#include "logging/JournalFiles.hpp"

// Not yet made: every operation is a stub that finds and makes nothing.
namespace logging {

LogDirectory identify(const std::string& absolute_path) { return {absolute_path}; }

OwnJournal::OwnJournal(std::size_t capacity, std::string memory_place)
    : capacity_(capacity), memory_place_(std::move(memory_place)) {}
OwnJournal::~OwnJournal() = default;
void OwnJournal::open(const LogDirectory&) {}
void OwnJournal::belongs_to(const LogDirectory&) {}
void OwnJournal::remove() {}
void OwnJournal::abandon() {}

void DeadJournal::mark_append(std::uint64_t, const AppendPlace&) {}
void DeadJournal::release(std::uint64_t) {}
void DeadJournal::remove() {}

JournalScan::JournalScan(LogDirectory directory, std::string memory_place)
    : directory_(std::move(directory)), memory_place_(std::move(memory_place)) {}
std::optional<DeadJournal> JournalScan::next() { return std::nullopt; }

std::uint64_t directory_hash(const std::string&) { return 0; }

}  // namespace logging

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/formatter.h>

#include "logging/JournalFiles.hpp"
#include "logging/LogFile.hpp"

// The recovery of ended processes' journals into the log, in bounded steps
// that the file sink's writer drives (and its end, which finishes a pass).
//
// A pass takes the dead journals of the log directory one at a time
// (JournalScan, with no lock of the log held: find) and writes each out in
// steps of one append per hold of the file's lock (step), so that a flush
// on another thread never waits behind more than one append. For each:
// first the append its owner (or an earlier recoverer) had announced is
// resumed (LogFile::resume: what is whole in the file counts, a line it cut
// short is finished in place while it is still the file's end); then, if
// records are left, one warning record "{n} log records of process {pid}
// were recovered: it ended before writing them out", its own append; then
// the records, each append announced in the dead journal's own header
// before it is made and released after it (DeadJournal::mark_append,
// release), so that a recoverer killed at any instant leaves the next one
// nothing to write twice and nothing to skip. The journal is removed only
// once all its records are in the log. While the log ends in part of a line
// that the journal at hand did not finish, that journal is set aside: every
// dead journal has its resume before a line break ends the line, in a second
// round of the pass that takes up the ones set aside.
//
// While the log cannot take records (a pipe without a reader, a full disk,
// a file that cannot be opened, a directory lock held by a process that
// makes no progress), the journal at hand is left as it is, unlocked, and
// the pass ends: a later pass takes it up again.
//
// Not thread-safe: one driver at a time (the sink's recovery lock), and
// step() under the file's lock too.
namespace logging {

class Recovery {
public:
    enum class Step {
        more,   // the journal at hand has records left
        done,   // it is written out and removed
        waits,  // the log cannot take records now: the pass is over, the journal stays
    };

    explicit Recovery(LogDirectory directory) : directory_(std::move(directory)) {}

    // The layout of the recovery line (the sink's own).
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
        formatter_ = std::move(formatter);
    }

    // Starts a new pass over the journals of `directory` (the log
    // directory as it is now) once the one in progress is over.
    void again(const LogDirectory& directory);
    // Whether a pass is in progress or due.
    bool pending() const { return due_ || scan_ || dead_; }
    // Whether a journal is at hand, part of it written out.
    bool in_progress() const { return dead_.has_value(); }

    // For the child of a fork: lets go of the journal at hand and the scan
    // without touching them (the parent goes on with them).
    void abandon();

    // Off the file's lock: makes sure a dead journal is at hand, scanning
    // for the next one when none is (the work of one journal's checks and
    // reading, bounded by its capacity). False: none is left in this pass.
    bool find();
    // Under the file's lock and `hold`: one step for the journal at hand
    // (after find() said true).
    Step step(LogFile& file, const LogFile::Hold& hold);

private:
    Step leave();

    LogDirectory directory_;
    bool due_ = false;
    std::optional<JournalScan> scan_;
    std::optional<DeadJournal> dead_;
    std::size_t next_ = 0;  // records of the journal at hand that are in the log
    bool resumed_ = false;
    bool noted_ = false;
    bool set_aside_ = false;    // this round passed a journal over, the log ending in a torn line
    bool ending_torn_ = false;  // the round after it: a torn line is ended
    std::vector<std::string> announced_;  // set aside after their recovery line, in this pass
    std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace logging

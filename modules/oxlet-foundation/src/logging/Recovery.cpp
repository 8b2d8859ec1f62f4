#include "logging/Recovery.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <utility>

namespace logging {

void Recovery::again(const LogDirectory& directory) {
    directory_ = directory;
    due_ = true;
}

void Recovery::abandon() {
    dead_.reset();
    scan_.reset();
    due_ = set_aside_ = ending_torn_ = false;
    announced_.clear();
}

bool Recovery::find() {
    if (dead_) return true;
    while (!dead_) {
        if (!scan_) {
            if (!due_) return false;
            due_ = false;
            scan_.emplace(directory_);
        }
        dead_ = scan_->next();
        if (dead_) break;
        scan_.reset();
        // Journals set aside for a torn line: a second round, which ends it.
        ending_torn_ = std::exchange(set_aside_, false);
        if (!ending_torn_) {
            announced_.clear();
            return false;
        }
        scan_.emplace(directory_);
    }
    next_ = 0;
    resumed_ = false;
    // Set aside after its recovery line: the second round does not repeat it.
    noted_ = std::find(announced_.begin(), announced_.end(), dead_->path()) != announced_.end();
    return true;
}

Recovery::Step Recovery::leave() {
    // Closing it lets go of its lock: a later pass, of this process or
    // another, takes it up where its header says.
    dead_.reset();
    scan_.reset();
    set_aside_ = ending_torn_ = false;
    announced_.clear();
    return Step::waits;
}

Recovery::Step Recovery::step(LogFile& file, const LogFile::Hold& hold) {
    // Without the lock no append has a known place, and another process may
    // be writing where a resume would look.
    if (hold.state() != LogFile::State::ready || !hold.locked()) return leave();
    Recovered& recovered = dead_->recovered();
    const Batch& records = recovered.records;
    const std::size_t count = records.records.size();
    if (!resumed_) {
        resumed_ = true;
        const std::size_t appending = std::min(recovered.appending, count);
        next_ = file.resume(recovered.place, records, appending);
        if (next_ > 0) {
            const std::uint64_t tag = records.records[next_ - 1].tag;
            // The announce keeps its place but names only what was found:
            // records after written_out are compared where the append began.
            if (next_ < appending && !dead_->mark_append(tag, recovered.place)) return leave();
            if (!dead_->release(tag)) return leave();
        }
        if (next_ == count) {
            dead_->remove();
            dead_.reset();
            return Step::done;
        }
        return Step::more;
    }
    // A torn line that was not this journal's to finish: every other dead
    // journal has its resume first (the one whose append was cut short
    // finishes it in place), and the second round ends it.
    if (file.torn()) {
        if (!ending_torn_) {
            set_aside_ = true;
            if (noted_) announced_.push_back(dead_->path());
            dead_.reset();
            return Step::more;
        }
        file.end_torn_line();
    }
    if (!noted_) {
        Batch note;
        const std::string text =
            fmt::format("{} log records of process {} were recovered: it ended before writing them out",
                        count - next_, recovered.pid);
        const spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::warn, text);
        if (formatter_) {
            formatter_->format(msg, note.text);
        } else {
            note.text.append(text.data(), text.data() + text.size());
            note.text.push_back('\n');
        }
        note.records.push_back({note.text.size()});
        const LogFile::Append append = file.next_append(note, 0);
        if (!file.append(note, 0, append.end).whole) return leave();
        noted_ = true;
        return Step::more;
    }
    const LogFile::Append append = file.next_append(records, next_);
    const std::uint64_t tag = records.records[append.end - 1].tag;
    // Progress that cannot be noted is not made: the next recoverer must know of every append.
    if (!dead_->mark_append(tag, append.place)) return leave();
    // Cut short: the announced append stays for the next pass to resume.
    if (!file.append(records, next_, append.end).whole || !dead_->release(tag)) return leave();
    next_ = append.end;
    if (next_ < count) return Step::more;
    dead_->remove();
    dead_.reset();
    return Step::done;
}

}  // namespace logging

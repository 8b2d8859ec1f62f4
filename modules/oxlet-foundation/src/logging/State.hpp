#pragma once

#include <atomic>

namespace logging {

// Process marks of the logging core. `initialized` is set by init and cleared
// by shutdown; `shut_down` is set by shutdown and never cleared. Atomic so
// that threads logging outside the interpreter lock read them safely; each is
// still a single byte read.
extern std::atomic<bool> initialized;
extern std::atomic<bool> shut_down;

// Source path of the record being written on this thread ("" for none). Only
// borrowed: log_filtered points it at its argument for one synchronous call.
extern thread_local const char* current_source_file;

}  // namespace logging

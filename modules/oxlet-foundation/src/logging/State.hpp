#pragma once

#include <atomic>

namespace logging {

// Process marks of the logging core. `initialized` is set by init and cleared
// by shutdown; `shut_down` is set by shutdown and never cleared (Core.cpp
// sets both; the filter side reads them, in both modules). Atomic so
// that threads logging outside the interpreter lock read them safely; each is
// still a single byte read.
extern std::atomic<bool> initialized;
extern std::atomic<bool> shut_down;

}  // namespace logging

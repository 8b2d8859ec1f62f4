#pragma once

#include <memory>

#include <spdlog/logger.h>

// The one logger of the foundation module, "core": a colour console on
// standard output and the rotating file .vantor/logs/oxlet.log.
//
// A record's way, from a Python call to the bytes:
// 1. bindings/bind_logging.cpp: `_log_filtered` asks is_enabled_for
//    (Filter.cpp) and, if it passes, calls log_filtered, which writes through
//    spdlog's default logger; `debug`/`info`/`warn`/`error` find the logger
//    by name (find_core) and write through it unfiltered. Either way the
//    logger is "core" while logging is on, and both are silent (or raise, for
//    the direct ones) while it is off.
// 2. The logger hands the record to the console sink, whose
//    SharedLineFormatter (LineFormatter.hpp) lays it out once with the %E and
//    %* fields (PatternFlags.hpp) and writes it to standard output at once,
//    under spdlog's console lock: a console that stops reading stalls the
//    caller, as print does.
// 3. Then to the FileSink (FileSink.hpp), which copies the same line into
//    its journal (Ring.hpp, JournalFiles.hpp), a file that outlives the process, and
//    returns; its writer thread writes the journal out to the log file
//    (LogFile.hpp) every 3 seconds or as soon as 64 KiB are pending. For warn
//    and above the logger then flushes: the file sink writes out on the
//    logging thread.
// The fork and exit story is told in Core.cpp, above prepare_fork.
namespace logging {

// Builds the core and makes it spdlog's default logger; does nothing while
// it is already built. Throws the filesystem or spdlog error when the log
// directory or file cannot be made; the state is then as before the call, so
// a later call tries again.
void init();

// Text of the error core() throws when there is no core logger.
inline constexpr const char* core_missing_message =
    "logging::init() must be called before using logging::core()";

// The "core" logger, looked up on every call. Throws std::runtime_error
// before a successful init and after shutdown.
std::shared_ptr<spdlog::logger> core();

// The same lookup without the throw: null where core() would throw, so a
// caller can report that without unwinding.
std::shared_ptr<spdlog::logger> find_core() noexcept;

// Writes out what the core holds back (records below warn wait up to 3 s
// otherwise); nothing while the core is not built.
void flush();

// For the end of the interpreter: writes out what the core holds back, stops
// the file sink's writer and removes its journal; records logged after it are
// written at once. Nothing while the core is not built.
void finish_at_exit();

// Flushes and drops every logger and stops the file sink's writer. From here on the
// file-aware log path stays silent for good; init may build the core again.
void shutdown();

}  // namespace logging

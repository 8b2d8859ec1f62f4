#include "logging/Core.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "logging/FileSink.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/LogFile.hpp"
#include "logging/State.hpp"
#include "logging/Timer.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

constexpr const char* core_logger_name = "core";
constexpr std::chrono::seconds flush_interval(3);

// Process life. The core runs one thread of its own, the file sink's writer.
// fork() copies only the forking thread, so around it (pthread_atfork, all
// registered at the first init):
// - before: the writer is stopped and joined (a child would otherwise own a
//   thread object without a thread and wait for it forever at exit), what is
//   pending is written out, the file sink's locks and the console lock are
//   held, standard output is flushed;
// - in the parent: all released, the writer started again;
// - in the child: the sink lets go of the parent's journal without touching
//   it (the parent writes out its own records, and a parent killed later is
//   recovered by whoever comes next, the child included), takes a lock
//   descriptor of its own, and the locks are released. The child makes its
//   own journal and starts its own writer at its first record, so a child
//   that never logs runs no thread of ours.
// A writer never keeps a process alive: one that finds itself the last thread
// (a child forked from a thread whose thread returned) writes out and ends.
// At the end of the interpreter and of a multiprocessing child, finish_at_exit
// (an interpreter exit hook, bindings/process_hooks.cpp) writes out, stops the
// writer and removes the journal; shutdown does the same through the sink's
// destructor. Any other ending leaves the journal for the next process.
//
// fork_mutex guards what the handlers touch, from before fork() until after
// it in both processes.
std::mutex fork_mutex;
std::weak_ptr<FileSink> core_file_sink;
std::shared_ptr<FileSink> forking_file_sink;  // held across one fork()

// Nothing may leave a fork handler: the fork goes on whatever the log can do.
void prepare_fork() {
    fork_mutex.lock();
    forking_file_sink = core_file_sink.lock();
    if (forking_file_sink) {
        forking_file_sink->prepare_fork();
        spdlog::details::console_mutex::mutex().lock();
        std::fflush(stdout);
    }
}

void after_fork_in_parent() {
    if (forking_file_sink) {
        spdlog::details::console_mutex::mutex().unlock();
        forking_file_sink->after_fork_in_parent();
        forking_file_sink.reset();
    }
    fork_mutex.unlock();
}

void after_fork_in_child() {
    if (forking_file_sink) {
        spdlog::details::console_mutex::mutex().unlock();
        forking_file_sink->after_fork_in_child();
        forking_file_sink.reset();
    }
    fork_mutex.unlock();
}

void build_core() {
    // Absolute: a later change of the working directory must not move the log.
    const fs::path log_directory = fs::absolute(".vantor/logs");
    // Refused before anything is made through it.
    if (const std::string link = foreign_link_in(log_directory.string()); !link.empty()) {
        throw spdlog::spdlog_ex("Failed opening file " + (log_directory / "oxlet.log").string() +
                                " for writing: " + link + " is a symbolic link owned by another user");
    }
    std::error_code ec;
    const std::vector<std::string> changed = make_directories(log_directory.string(), ec);
    if (ec) throw fs::filesystem_error("create_directories", log_directory, ec);

    auto console =
        std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::trace);
    auto file = make_file_sink(log_directory);
    file->set_level(spdlog::level::trace);
    file->made_directories(changed);

    // The console, called first, formats each record once for both sinks.
    auto formatter = make_line_formatter();
    console->set_formatter(std::make_unique<SharedLineFormatter>(formatter->clone()));
    file->set_formatter(std::move(formatter));

    auto logger =
        std::make_shared<spdlog::logger>(core_logger_name, spdlog::sinks_init_list{console, file});
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);

    spdlog::set_default_logger(logger);
    {
        std::lock_guard lock(fork_mutex);
        file->start_writer(flush_interval);
        core_file_sink = file;
    }
    logger->info("Logging to directory: {}", log_directory.string());
}

}  // namespace

void init() {
    if (initialized.load()) return;
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers,
                   [] { pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child); });
    initialized = true;
    init_timer();
    try {
        build_core();
    } catch (...) {
        // A failed init must not pass for a working one: undo it, so that
        // the next call tries again and reports the same error while its
        // cause remains.
        spdlog::drop(core_logger_name);
        initialized = false;
        throw;
    }
}

std::shared_ptr<spdlog::logger> core() {
    auto logger = find_core();
    if (!logger) throw std::runtime_error(core_missing_message);
    return logger;
}

std::shared_ptr<spdlog::logger> find_core() noexcept {
    try {
        return spdlog::get(core_logger_name);
    } catch (...) {  // only the lookup key's allocation could throw
        return nullptr;
    }
}

void flush() {
    if (auto logger = spdlog::get(core_logger_name)) logger->flush();
}

void finish_at_exit() {
    std::shared_ptr<FileSink> file;
    {
        std::lock_guard lock(fork_mutex);
        file = core_file_sink.lock();
    }
    try {
        if (file) file->finish();
    } catch (...) {  // the end of the interpreter goes on; what is left stays in the journal
    }
}

void shutdown() {
    shut_down = true;
    std::shared_ptr<FileSink> file;
    {
        std::lock_guard lock(fork_mutex);
        file = core_file_sink.lock();
        core_file_sink.reset();
    }
    if (file) file->stop_writer();
    file.reset();
    // Drops the logger; the file sink writes out what is pending when the
    // last owner lets go of it (at once, unless a log call is in progress).
    spdlog::shutdown();
    initialized = false;
}

}  // namespace logging

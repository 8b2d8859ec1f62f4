#include "logging/Core.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "logging/PatternFlags.hpp"
#include "logging/Sinks.hpp"
#include "logging/State.hpp"
#include "logging/Timer.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

constexpr const char* core_logger_name = "core";
constexpr std::chrono::seconds flush_interval(3);

// What fork() must not tear apart, guarded by fork_mutex, which the fork
// handlers hold from before fork() until after it in both processes.
std::mutex fork_mutex;
std::weak_ptr<FileSink> core_file_sink;
std::shared_ptr<FileSink> forking_file_sink;  // held across one fork()
bool flusher_running = false;
bool flusher_left_in_parent = false;  // in a child: its flusher thread was not copied

// Before fork(): no thread of ours may hold a lock or sit on unwritten lines
// that the child would inherit. The flusher is stopped (the child would
// otherwise inherit a thread object without a thread, and wait for it
// forever at exit), the file sink writes out its buffer and holds its lock,
// standard output is flushed under the console lock.
void prepare_fork() {
    fork_mutex.lock();
    if (flusher_running) spdlog::flush_every(std::chrono::seconds(0));  // joins the thread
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
    if (flusher_running) spdlog::flush_every(flush_interval);
    fork_mutex.unlock();
}

// Only what is safe between fork() and exec(): the flusher thread is
// restarted later, by restart_flusher_after_fork.
void after_fork_in_child() {
    if (forking_file_sink) {
        spdlog::details::console_mutex::mutex().unlock();
        forking_file_sink->after_fork_in_child();
        forking_file_sink.reset();
    }
    flusher_left_in_parent = flusher_running;
    flusher_running = false;
    fork_mutex.unlock();
}

void build_core() {
    // Absolute: a later change of the working directory must not move the log.
    const fs::path log_directory = fs::absolute(".vantor/logs");
    std::error_code ec;
    fs::create_directories(log_directory, ec);
    if (ec) throw fs::filesystem_error("create_directories", log_directory, ec);

    auto console =
        std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::trace);
    auto file = make_file_sink(log_directory);
    file->set_level(spdlog::level::trace);
    std::weak_ptr<FileSink> file_for_fork = file;

    // The console formats each record once for both sinks.
    auto formatter = make_line_formatter();
    console->set_formatter(std::make_unique<FirstSinkFormatter>(formatter->clone()));
    file->set_formatter(std::move(formatter));
    file->reuse_lines_of_first_sink();

    auto logger = std::make_shared<spdlog::logger>(
        core_logger_name, spdlog::sinks_init_list{std::move(console), std::move(file)});
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);

    spdlog::set_default_logger(logger);
    {
        std::lock_guard lock(fork_mutex);
        spdlog::flush_every(flush_interval);
        flusher_running = true;
        core_file_sink = std::move(file_for_fork);
    }
    logger->info("Logging to directory: {}", log_directory.string());
}

}  // namespace

std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<ElapsedTimeFormatter>('E').add_flag<SourceFileFormatter>('*');
    formatter->set_pattern(line_pattern);
    return formatter;
}

std::shared_ptr<FileSink> make_file_sink(const fs::path& log_directory, std::size_t max_size) {
    return std::make_shared<FileSink>(log_directory, max_size, log_file_rotated_count);
}

void init() {
    if (initialized.load()) return;
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers,
                   [] { pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child); });
    initialized = true;
    start_timer();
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

void init_timer() { start_timer(); }

void flush() {
    if (auto logger = spdlog::get(core_logger_name)) logger->flush();
}

void restart_flusher_after_fork() {
    std::lock_guard lock(fork_mutex);
    if (!flusher_left_in_parent) return;
    flusher_left_in_parent = false;
    if (!spdlog::get(core_logger_name)) return;
    spdlog::flush_every(flush_interval);
    flusher_running = true;
}

void shutdown() {
    shut_down = true;
    {
        std::lock_guard lock(fork_mutex);
        flusher_running = false;
        flusher_left_in_parent = false;
        core_file_sink.reset();
    }
    spdlog::shutdown();
    initialized = false;
}

}  // namespace logging

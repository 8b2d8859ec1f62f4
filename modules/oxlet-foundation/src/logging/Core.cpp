#include "logging/Core.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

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

void build_core() {
    const fs::path log_directory = ".vantor/logs";
    std::error_code ec;
    fs::create_directories(log_directory, ec);
    if (ec) throw fs::filesystem_error("create_directories", log_directory, ec);

    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::trace);
    auto file = make_file_sink(log_directory);
    file->set_level(spdlog::level::trace);

    auto formatter = make_line_formatter();
    console->set_formatter(formatter->clone());
    file->set_formatter(std::move(formatter));

    auto logger = std::make_shared<spdlog::logger>(
        core_logger_name, spdlog::sinks_init_list{std::move(console), std::move(file)});
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);

    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(3));
    logger->info("Logging to directory: {}", fs::absolute(log_directory).string());
}

}  // namespace

std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<ElapsedTimeFormatter>('E').add_flag<SourceFileFormatter>('*');
    formatter->set_pattern(line_pattern);
    return formatter;
}

std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> make_file_sink(
    const fs::path& log_directory, std::size_t max_size) {
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_directory / "oxlet.log").string(), max_size, log_file_rotated_count, false);
}

void init() {
    if (initialized.load()) return;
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

void shutdown() {
    shut_down = true;
    spdlog::shutdown();
    initialized = false;
}

}  // namespace logging

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "logging/FileSink.hpp"
#include "logging/Filter.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/PatternFlags.hpp"
#include "logging/State.hpp"

namespace fs = std::filesystem;

namespace {

fs::path make_temp_directory() {
    std::string pattern = (fs::temp_directory_path() / "oxlet-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

// Records per second written by the file sink with the full line layout
// (rotation at the real 5 MiB keeps the disk use bounded).
static void BM_FileSinkRecord(benchmark::State& state) {
    const fs::path dir = make_temp_directory();
    {
        auto sink = logging::make_file_sink(dir);
        sink->set_formatter(logging::make_line_formatter());
        spdlog::logger logger("bench", sink);
        const spdlog::source_loc source{"/home/me/robot/oxlet/step/motion/drive.py", 0, ""};
        for (auto _ : state)
            logger.log(source, spdlog::level::info, "motor 3 reached its target position");
        logger.flush();
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_FileSinkRecord);

// The filter test that suppresses a debug record while logging is active.
static void BM_SuppressedFilterTest(benchmark::State& state) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("core"));
    logging::initialized = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            logging::is_enabled_for(logging::Level::debug, "/home/me/robot/oxlet/step/motion/drive.py"));
    }
    logging::initialized = false;
    spdlog::drop_all();
}
BENCHMARK(BM_SuppressedFilterTest);

// The %E field alone, formatted as every written record does twice.
static void BM_ElapsedTimeField(benchmark::State& state) {
    spdlog::memory_buf_t buf;
    std::int64_t ns = 1'234'567'890;
    for (auto _ : state) {
        buf.clear();
        logging::append_elapsed_time(ns, buf);
        benchmark::DoNotOptimize(buf.data());
        ns += 1'000'003;
    }
}
BENCHMARK(BM_ElapsedTimeField);

BENCHMARK_MAIN();

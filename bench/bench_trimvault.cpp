#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TrimVault.hpp"

using oxlet::trimvault::IR_SENSOR;
using oxlet::trimvault::ReplaceOptions;
using oxlet::trimvault::TrimVault;
namespace fs = std::filesystem;

namespace {

// A calibration file of `sets` sets on the real disk (not tmpfs), so that the
// flush to disk costs what it costs on a robot's storage.
struct CalibrationFile {
    fs::path dir;
    fs::path path;
    explicit CalibrationFile(int sets) {
        std::string pattern = (fs::temp_directory_path() / "bench-trimvault-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        path = dir / "vantor.calibration.yml";
        TrimVault fill(path, ReplaceOptions{.flush_to_disk = false});
        for (int i = 0; i < sets; ++i)
            fill.store_readings(0.25f, 0.5f, IR_SENSOR, "set" + std::to_string(i));
    }
    ~CalibrationFile() { fs::remove_all(dir); }
};

void store(benchmark::State& state, bool flush_to_disk, bool exchange = true) {
    CalibrationFile file(static_cast<int>(state.range(0)));
    TrimVault vault(file.path, ReplaceOptions{.flush_to_disk = flush_to_disk, .exchange = exchange});
    float value = 0.0f;
    for (auto _ : state) {
        vault.store_readings(value, value + 0.5f, IR_SENSOR, "set0");
        value += 0.001f;
    }
}

void BM_StoreFlushed(benchmark::State& state) { store(state, true); }
void BM_StoreUnflushed(benchmark::State& state) { store(state, false); }
// The fallback where the file system has no exchange: the stamp compared
// right before a plain rename.
void BM_StoreFlushedWithoutExchange(benchmark::State& state) { store(state, true, false); }

// A one-set store beside range(0) other files, without the flush that would
// hide the CPU cost: a store must not look at the rest of the directory.
void BM_StoreUnflushedBesideFiles(benchmark::State& state) {
    CalibrationFile file(1);
    for (int64_t i = 0; i < state.range(0); ++i) {
        std::ofstream(file.dir / ("other-" + std::to_string(i) + ".txt"));
    }
    TrimVault vault(file.path, ReplaceOptions{.flush_to_disk = false});
    float value = 0.0f;
    for (auto _ : state) {
        vault.store_readings(value, value + 0.5f, IR_SENSOR, "set0");
        value += 0.001f;
    }
}

void BM_GetReadings(benchmark::State& state) {
    CalibrationFile file(static_cast<int>(state.range(0)));
    TrimVault vault(file.path);
    for (auto _ : state) benchmark::DoNotOptimize(vault.get_readings(IR_SENSOR, "set0"));
}

}  // namespace

// Wall time: the flush waits for the disk, not the CPU.
BENCHMARK(BM_StoreFlushed)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// CPU time: without the flush, a store's cost is the parse, the checks and
// the writing of the YAML, which other programs on the machine only blur in
// wall time.
BENCHMARK(BM_StoreFlushedWithoutExchange)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreUnflushed)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreUnflushedBesideFiles)->Arg(0)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReadings)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

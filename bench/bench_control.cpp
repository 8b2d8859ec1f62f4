#include <benchmark/benchmark.h>

#include "control/PidController.hpp"

using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

static void BM_PidUpdate(benchmark::State& state) {
    PidConfig config;
    config.ki = 0.5;
    config.kd = 0.2;
    PidController pid(config);
    double error = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pid.update(error, 0.01));
        error = -error * 0.999;  // keeps the integral and derivative paths busy
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PidUpdate);

BENCHMARK_MAIN();

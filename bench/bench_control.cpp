#include <benchmark/benchmark.h>

#include <cstddef>

#include "control/PidController.hpp"

using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

static void BM_PidUpdate(benchmark::State& state) {
    PidConfig config;
    config.ki = 0.5;
    config.kd = 0.2;
    PidController pid(config);
    // Alternating errors keep the integral and derivative paths busy without
    // drifting into denormals.
    const double errors[] = {1.0, -0.5, 0.25, -2.0};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pid.update(errors[i++ & 3], 0.01));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PidUpdate);

// A constant error after a step: the filtered derivative decays by 0.9 per
// update, past the subnormal range after about 6,700 updates. Measured from
// there on, the state a controller holding a set point stays in.
static void BM_PidUpdateDecayedDerivative(benchmark::State& state) {
    PidConfig config;
    config.ki = 0.5;
    config.kd = 0.2;
    PidController pid(config);
    pid.update(0.0, 0.01);
    for (int i = 0; i < 8000; ++i) pid.update(1.0, 0.01);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pid.update(1.0, 0.01));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PidUpdateDecayedDerivative);

BENCHMARK_MAIN();

#pragma once
// The main() of a benchmark program that times our way against a reference and prints the ratio.

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace RatioMain {

// Times every run of step (false: the run failed), counts bytesPerRun per run and records the mean
// seconds of a run under key. Before each run, off the clock, the dirty pages of every file system
// are written out: a run must not pay for the writes of the one before it or of the set-up.
template <typename Step>
void Timed(benchmark::State& state, std::map<std::string, double>& seconds, const char* key, int64_t bytesPerRun,
           Step step)
{
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (!step())
            state.SkipWithError(key);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytesPerRun);
    seconds[key] = total / double(std::max<int64_t>(1, state.iterations()));
}

// Runs the registered benchmarks, removes the scratch folder and prints
// "<label> <ours/reference>x <tail>" when both runs recorded their seconds (nothing without a
// format: two pieces of work that are not the same have no ratio).
inline int Run(int argc, char** argv, const std::filesystem::path& scratch, std::map<std::string, double>& seconds,
               const std::string& ours, const std::string& reference, const char* format)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (format && seconds.count(ours) && seconds.count(reference) && seconds[reference] > 0)
        std::printf(format, seconds[ours] / seconds[reference]);
    return 0;
}

} // namespace RatioMain

#pragma once
// The main() of a benchmark program that times our way against a reference and prints the ratio.

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace RatioMain {

// Runs the registered benchmarks, removes the scratch folder and prints
// "<label> <ours/reference>x <tail>" when both runs recorded their seconds.
inline int Run(int argc, char** argv, const std::filesystem::path& scratch, std::map<std::string, double>& seconds,
               const std::string& ours, const std::string& reference, const char* format)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (seconds.count(ours) && seconds.count(reference) && seconds[reference] > 0)
        std::printf(format, seconds[ours] / seconds[reference]);
    return 0;
}

} // namespace RatioMain

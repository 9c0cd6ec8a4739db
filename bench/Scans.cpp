// Disk scans over a 2 GiB image in the page cache, each against the standard tool in the same run:
// the scan for read errors against `dd of=/dev/null bs=1M` and against the read-only
// `badblocks -b 4096 -c 256`, the scan for empty ranges against the same dd.
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"

#include "RatioMain.h"
#include "SpawnTool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-scans-" + std::to_string(getpid()));
}

// 2 GiB in which every fourth MiB is zeros (so the empty-range scan has runs to log), made once
// and read once so that it sits in the page cache.
std::filesystem::path Image()
{
    std::filesystem::path path = Folder() / "disk.img";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string used(size_t(1) << 20, 'u');
        for (size_t i = 0; i < used.size(); i += 61)
            used[i] = char(i);
        const std::string zeros(used.size(), '\0');
        for (int64_t mib = 0; mib * int64_t(used.size()) < kImageBytes; ++mib) {
            const std::string& chunk = mib % 4 == 3 ? zeros : used;
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        out.close();
        SpawnTool::Run({"dd", "if=" + path.string(), "of=/dev/null", "bs=1M"});
    }
    return path;
}

template <typename Step>
void Timed(benchmark::State& state, const char* key, Step step)
{
    Image();
    RatioMain::Timed(state, secondsPerRun, key, kImageBytes, step);
}

// A whole scan of the image with the reporter, run to its end as the event loop would.
bool Scan(bool reportRuns)
{
    auto disk = std::make_shared<LocalFile>(Image(), false, kBlockSize);
    if (!disk->Open())
        return false;
    auto container = std::make_shared<Container>(disk, kBlockSize);
    auto logger = std::make_shared<FileLogger>(Folder() / "log.txt", true);
    auto task = std::make_shared<BlockIteratorTask>(
        container, IntRange(0, container->BlockCount()), nullptr, nullptr, 0,
        std::make_shared<BlockScanReporter>(*container, logger, reportRuns), false, true);
    task->Start();
    Thread::RunUntilIdle(600000);
    return task->HasFinished() && !task->WasStopped() && task->ErrorCount() == 0;
}

void ReadErrorScan(benchmark::State& state)
{
    Timed(state, "scan", [] { return Scan(false); });
}

void EmptyRangeScan(benchmark::State& state)
{
    Timed(state, "empty", [] { return Scan(true); });
}

void DdRead(benchmark::State& state)
{
    Timed(state, "dd", [] { return SpawnTool::Run({"dd", "if=" + Image().string(), "of=/dev/null", "bs=1M"}) == 0; });
}

void Badblocks(benchmark::State& state)
{
    Timed(state, "badblocks",
          [] { return SpawnTool::Run({"badblocks", "-b", "4096", "-c", "256", Image().string()}) == 0; });
}

} // namespace

BENCHMARK(ReadErrorScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Badblocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(EmptyRangeScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    // The scratch folder goes when Run returns: the other ratios are printed from what it recorded.
    const int result = RatioMain::Run(argc, argv, Folder(), secondsPerRun, "scan", "dd",
                                      "Scanning 2 GiB for read errors takes %.2fx the time of dd of=/dev/null bs=1M\n");
    for (const auto& [ours, reference, text] :
         {std::tuple<const char*, const char*, const char*>{
              "scan", "badblocks", "Scanning 2 GiB for read errors takes %.2fx the time of badblocks -b 4096 -c 256\n"},
          {"empty", "dd", "Scanning 2 GiB for empty ranges takes %.2fx the time of dd of=/dev/null bs=1M\n"}})
        if (secondsPerRun.count(ours) && secondsPerRun.count(reference) && secondsPerRun[reference] > 0)
            std::printf(text, secondsPerRun[ours] / secondsPerRun[reference]);
    return result;
}

// A script scan of a 2 GiB image in the page cache, running a one-line script for every block,
// against the same scan (same range, same chunks) without a script.
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/FileLogger.h"
#include "operations/scanscript/BlockScanScriptRunner.h"

#include "RatioMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;
constexpr int32_t kChunkBytes = 256 * kBlockSize;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-scanscript-" + std::to_string(getpid()));
}

// The image, made once (and so in the page cache), its bytes not all zero.
std::shared_ptr<Container> Image()
{
    const std::filesystem::path path = Folder() / "disk.img";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(1) << 20, '\0');
        for (size_t i = 0; i < chunk.size(); i += 61)
            chunk[i] = char(i);
        for (int64_t done = 0; done < kImageBytes; done += int64_t(chunk.size()))
            out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    auto disk = std::make_shared<LocalFile>(path, false, kBlockSize);
    return disk->Open() ? std::make_shared<Container>(disk, kBlockSize) : nullptr;
}

bool Scan(const std::shared_ptr<Container>& image, std::shared_ptr<BlockIteratorProcessing> processor)
{
    auto task = std::make_shared<BlockIteratorTask>(image, IntRange(0, image->BlockCount()), nullptr, nullptr,
                                                    kChunkBytes, std::move(processor), true, true);
    task->Start();
    Thread::RunUntilIdle(3600000);
    return task->HasFinished() && !task->WasStopped();
}

template <typename Step>
void Timed(benchmark::State& state, const char* key, Step step)
{
    RatioMain::Timed(state, secondsPerRun, key, kImageBytes, step);
}

void ScanWithScript(benchmark::State& state)
{
    const auto image = Image();
    Timed(state, "script", [&image] {
        auto logger = std::make_shared<FileLogger>(Folder(), ScanOptions::LogAppend, "Scan bench", ".txt");
        auto runner = std::make_shared<BlockScanScriptRunner>(image, logger, nullptr);
        std::string error;
        return image && runner->SetScript("If Not IsFinishingCall() Then n = Data_uint8(0)", error) &&
               Scan(image, runner);
    });
}

void ScanWithoutScript(benchmark::State& state)
{
    // Made (and so in the page cache) before anything is timed.
    const auto image = Image();
    Timed(state, "plain", [&image] { return image && Scan(image, nullptr); });
}

} // namespace

BENCHMARK(ScanWithoutScript)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ScanWithScript)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "script", "plain",
                          "A scan of 2 GiB running a one-line script per block takes %.2fx the time of the same scan without one\n");
}

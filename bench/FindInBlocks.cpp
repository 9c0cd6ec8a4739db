// Finding a 16-byte pattern placed in the last block of a 2 GiB image file through the container's
// search across blocks (the find thread's time slices, run back to back), against
// `grep -c -F -a` on the same file in the same run.
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "core/FindParams.h"

#include "RatioMain.h"
#include "TextImage.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;
const char* const kPattern = "0123456789ABCDEF";

// Mean wall-clock seconds of one search, by label. The labels stored by the two benchmarks must
// stay the ones main() passes to RatioMain::Run.
std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-find-" + std::to_string(getpid()));
}

// The pattern in the last block only.
std::filesystem::path Image()
{
    // A function-local static: whichever benchmark asks first writes the 2 GiB, the other reads
    // the same file, and both ask before their timed loops.
    static std::filesystem::path image = [] {
        std::filesystem::path path = Folder() / "bench.img";
        // The last block starts at 2147483648 - 512 = 2147483136, so the pattern goes to
        // 2147483236. Its 16 bytes end at offset 116 of the block and do not straddle two blocks.
        TextImage::Write(path, kImageBytes, {{kImageBytes - kBlockSize + 100, kPattern}});
        return path;
    }();
    return image;
}

void ContainerFindInBlocks(benchmark::State& state)
{
    const std::filesystem::path image = Image();
    auto disk = std::make_shared<LocalFile>(image, false, kBlockSize);
    if (!disk->Open()) {
        state.SkipWithError("the image does not open");
        return;
    }
    auto container = std::make_shared<Container>(disk, kBlockSize);
    FindParams params;
    params.atOffset = -1;
    // grep without -i minds the case too, so both sides look for the same bytes.
    params.caseMatters = true;
    params.dataToFind = kPattern;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int64_t block = 0;
        bool found = false;
        int32_t offset = 0;
        // The body is empty because block, found and offset outlive each call: a slice that ends
        // without a hit leaves its place in block for the next. A call returning false ends the
        // loop as well, and the check below then tells the two endings apart.
        while (!found && container->FindInBlocks(params, 500, container->BlockCount(), block, found, offset)) {
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The hit must be in block 4194304 - 1 = 4194303. One found earlier would mean the image
        // was not searched to its end, and the time could not be set against grep's.
        if (!found || block != container->BlockCount() - 1 || offset != 100)
            state.SkipWithError("the pattern was not found in the last block");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    secondsPerRun["container"] = total / double(std::max<int64_t>(1, state.iterations()));
}

void GrepCountFixed(benchmark::State& state)
{
    const std::filesystem::path image = Image();
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Seams::CommandResult result = Seams::RunCommand({"grep", "-c", "-F", "-a", kPattern, image.string()});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.exitCode != 0 || result.output != "1\n")
            state.SkipWithError(("grep: " + result.output + result.errorOutput).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    secondsPerRun["grep"] = total / double(std::max<int64_t>(1, state.iterations()));
}

} // namespace

// Wall-clock time, since grep works in a child process whose CPU time is not this thread's.
BENCHMARK(ContainerFindInBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(GrepCountFixed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "container", "grep",
                          "Finding 16 bytes in the last block of 2 GiB through the container takes %.2fx the time of "
                          "grep -c -F -a\n");
}

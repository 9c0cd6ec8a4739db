// Writing 1 GiB to an image file in 1 MiB runs of blocks through a container, journaled (old
// contents read and put on stable storage first) against the same writes unjournaled.
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"

#include "RatioMain.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(1) << 30;
constexpr int64_t kChunkBytes = 1 << 20;
constexpr int32_t kBlockSize = 512;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()));
}

// An image with real bytes (no holes), made once for both runs.
std::filesystem::path Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path path = Folder() / "images" / "bench.img";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(kChunkBytes), '\xA5');
        for (int64_t done = 0; done < kImageBytes; done += kChunkBytes)
            out.write(chunk.data(), std::streamsize(chunk.size()));
        return path;
    }();
    return image;
}

void WriteImage(benchmark::State& state, bool journaled)
{
    std::filesystem::path image = Image();
    std::filesystem::path folder = Folder() / "desktop";
    Seams::SetDesktopFolder(folder.string());
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        state.SkipWithError((r.message + " " + r.explanation).c_str());
        return Seams::DialogAnswer{};
    });
    MemoryBlock chunk{size_t(kChunkBytes)};
    chunk.Fill(0x5A);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        auto disk = std::make_shared<LocalFile>(image, false, kBlockSize);
        if (!disk->Open() || !disk->EnableWriting()) {
            state.SkipWithError("the image cannot be made writable");
            break;
        }
        auto container = std::make_shared<Container>(disk, kBlockSize);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        for (int64_t block = 0; block < kImageBytes / kBlockSize; block += kChunkBytes / kBlockSize) {
            bool ok = journaled ? container->WriteBlocks(block, chunk) : container->WriteBlocksUnjournaled(block, chunk);
            if (!ok) {
                state.SkipWithError(disk->LastErrorMsg().c_str());
                break;
            }
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        disk->Close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    secondsPerRun[journaled ? "journaled" : "unjournaled"] = total / double(std::max<int64_t>(1, state.iterations()));
}

void JournaledWrites(benchmark::State& state)
{
    WriteImage(state, true);
}

void UnjournaledWrites(benchmark::State& state)
{
    WriteImage(state, false);
}

} // namespace

BENCHMARK(JournaledWrites)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(UnjournaledWrites)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "journaled", "unjournaled",
                          "Journaled writes of 1 GiB take %.2fx the time of the same writes unjournaled\n");
}

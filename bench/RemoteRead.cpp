// Reading a 256 MiB image file in 1 MiB requests through a peer's disk over 127.0.0.1 (both copies
// in this process), against reading the same image in the same 1 MiB pieces locally.
#include "framework/MemoryBlock.h"
#include "localdisk/LocalFile.h"

#include "RatioMain.h"
#include "RemotePair.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(256) << 20;
constexpr int32_t kChunkBytes = 1 << 20;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()));
}

std::filesystem::path Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path path = Folder() / "remote.img";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(kChunkBytes), '\0');
        for (int64_t done = 0; done < kImageBytes; done += kChunkBytes) {
            for (size_t i = 0; i < chunk.size(); i += 4096)
                chunk[i] = char(done >> 20);
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        return path;
    }();
    return image;
}

// Reads the whole disk in 1 MiB pieces; the seconds it took, or a negative value on failure.
double ReadAll(DiskAccessor& disk)
{
    MemoryBlock buffer{size_t(kChunkBytes)};
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset < kImageBytes; offset += kChunkBytes)
        if (!disk.ReadData(offset, kChunkBytes, &buffer, 0))
            return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Record(benchmark::State& state, const std::string& name, double total)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    secondsPerRun[name] = total / double(std::max<int64_t>(1, state.iterations()));
}

void LocalRead(benchmark::State& state)
{
    auto disk = std::make_shared<LocalFile>(Image(), false, 512);
    if (!disk->Open()) {
        state.SkipWithError("the image does not open");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = ReadAll(*disk);
        if (seconds < 0) {
            state.SkipWithError(disk->LastErrorMsg().c_str());
            return;
        }
        total += seconds;
    }
    Record(state, "local", total);
}

void RemoteRead(benchmark::State& state)
{
    RemotePair pair(Image());
    if (!pair.Disk()) {
        state.SkipWithError("the peer's disk is not listed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = ReadAll(*pair.Disk());
        if (seconds < 0) {
            state.SkipWithError(pair.Disk()->LastErrorMsg().c_str());
            break;
        }
        total += seconds;
    }
    Record(state, "remote", total);
}

} // namespace

BENCHMARK(LocalRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RemoteRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "remote", "local",
                          "Reading 256 MiB from a peer over 127.0.0.1 takes %.2fx the time of reading it locally\n");
}

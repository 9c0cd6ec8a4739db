// The long block operations on a 2 GiB image in the page cache, each against the standard tool in
// the same run: copy against `dd bs=1M conv=notrunc`, erase against `dd if=/dev/zero conv=notrunc`,
// blocks to a new file against `dd bs=1M`.
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"

#include "RatioMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-blockops-" + std::to_string(getpid()));
}

// A file of kImageBytes, made once and read once so that it sits in the page cache.
std::filesystem::path File(const char* name, char fill)
{
    std::filesystem::path path = Folder() / name;
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(1) << 20, fill);
        for (size_t i = 0; i < chunk.size(); i += 61)
            chunk[i] = char(i);
        for (int64_t done = 0; done < kImageBytes; done += int64_t(chunk.size()))
            out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    return path;
}

std::shared_ptr<Container> Image(const std::filesystem::path& file, bool writable)
{
    auto disk = std::make_shared<LocalFile>(file, false, kBlockSize);
    if (!disk->Open() || (writable && !disk->EnableWriting()))
        return nullptr;
    return std::make_shared<Container>(disk, kBlockSize);
}

// Runs the task to its end, as the event loop would.
bool RunTask(std::shared_ptr<Container> source, std::shared_ptr<Container> destination)
{
    std::optional<IntRange> range;
    if (source)
        range = IntRange(0, source->BlockCount());
    auto task = std::make_shared<BlockIteratorTask>(source, range, destination, nullptr, 0, nullptr, false, true);
    task->Start();
    Thread::RunUntilIdle(600000);
    return task->HasFinished() && !task->WasStopped();
}

template <typename Step>
void Timed(benchmark::State& state, const char* key, Step step)
{
    RatioMain::Timed(state, secondsPerRun, key, kImageBytes, step);
}

bool Dd(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), "dd");
    argv.push_back("status=none");
    return Seams::RunCommand(argv).exitCode == 0;
}

void Copy(benchmark::State& state)
{
    Timed(state, "copy", [] { return RunTask(Image(File("a.img", 'a'), false), Image(File("b.img", 'b'), true)); });
}

void DdCopy(benchmark::State& state)
{
    Timed(state, "dd-copy", [] {
        return Dd({"if=" + File("a.img", 'a').string(), "of=" + File("b.img", 'b').string(), "bs=1M", "conv=notrunc"});
    });
}

void Erase(benchmark::State& state)
{
    // The erase asks first; the benchmark answers.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    Timed(state, "erase", [] { return RunTask(nullptr, Image(File("b.img", 'b'), true)); });
}

void DdErase(benchmark::State& state)
{
    Timed(state, "dd-erase", [] {
        return Dd({"if=/dev/zero", "of=" + File("b.img", 'b').string(), "bs=1M", "count=2048", "conv=notrunc"});
    });
}

void BlocksToFile(benchmark::State& state)
{
    Timed(state, "dump", [] {
        std::string error;
        auto source = Image(File("a.img", 'a'), false);
        auto out = BlockOperations::CreateOutputFile(Folder() / "dump.dimg", kBlockSize, *source, {}, error);
        return out && RunTask(source, out);
    });
}

void DdToFile(benchmark::State& state)
{
    Timed(state, "dd-dump", [] {
        std::filesystem::remove(Folder() / "dd.dimg");
        return Dd({"if=" + File("a.img", 'a').string(), "of=" + (Folder() / "dd.dimg").string(), "bs=1M"});
    });
}

} // namespace

BENCHMARK(Copy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Erase)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdErase)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BlocksToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    // The scratch folder goes when Run returns: the other ratios are printed from what it recorded.
    const int result = RatioMain::Run(argc, argv, Folder(), secondsPerRun, "copy", "dd-copy",
                                      "Copying 2 GiB between image files takes %.2fx the time of dd bs=1M conv=notrunc\n");
    for (const auto& [ours, reference, text] :
         {std::tuple<const char*, const char*, const char*>{"erase", "dd-erase", "Erasing 2 GiB of an image file takes %.2fx the time of dd if=/dev/zero conv=notrunc\n"},
          {"dump", "dd-dump", "Writing 2 GiB of blocks to a new file takes %.2fx the time of dd bs=1M\n"}})
        if (secondsPerRun.count(ours) && secondsPerRun.count(reference) && secondsPerRun[reference] > 0)
            std::printf(text, secondsPerRun[ours] / secondsPerRun[reference]);
    return result;
}

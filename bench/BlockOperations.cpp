// The long block operations on a 2 GiB image in the page cache, each against the standard tool in
// the same run: copy against `dd bs=1M conv=notrunc`, erase against `dd if=/dev/zero conv=notrunc`,
// blocks to a new file against `dd bs=1M`, and the backup of the used blocks of a 2 GiB FAT32
// volume against `partclone.fat -c` (time and the size of the file).
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/UsedBlocksBackup.h"

#include "RatioMain.h"

#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>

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
std::map<std::string, double> fileBytes;
// Bytes of files put on the FAT32 volume.
constexpr int kFatFiles = 12;
constexpr int64_t kFatFileBytes = int64_t(64) << 20;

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
    if (!destination)
        return false;
    std::optional<IntRange> range;
    if (source)
        range = IntRange(0, source->BlockCount());
    auto task = std::make_shared<BlockIteratorTask>(source, range, destination, nullptr, 0, nullptr, false, true);
    task->Start();
    // The event loop of the program: it sleeps until a transfer ends or a timer is due.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (task->HasFinished())
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    Thread::RunUntilIdle(1000);
    // The next run opens the images again and claims their journals.
    for (const auto& c : {source, destination})
        if (c)
            c->BaseDisk()->Close();
    return task->HasFinished() && !task->WasStopped();
}

std::filesystem::path Source()
{
    return File("a.img", 'a');
}

std::filesystem::path Destination()
{
    return File("b.img", 'b');
}

// Times the step; the images are made before the clock runs.
template <typename Step>
void Timed(benchmark::State& state, const char* key, Step step)
{
    Source();
    Destination();
    RatioMain::Timed(state, secondsPerRun, key, kImageBytes, step);
}

bool Run(std::vector<std::string> argv)
{
    return Seams::RunCommand(argv).exitCode == 0;
}

bool Dd(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), "dd");
    argv.push_back("status=none");
    return Run(argv);
}

void Copy(benchmark::State& state)
{
    Timed(state, "copy", [] {
        auto source = Image(Source(), false);
        return source && RunTask(source, Image(Destination(), true));
    });
}

void DdCopy(benchmark::State& state)
{
    Timed(state, "dd-copy", [] {
        return Dd({"if=" + Source().string(), "of=" + Destination().string(), "bs=1M", "conv=notrunc"});
    });
}

void Erase(benchmark::State& state)
{
    // The erase asks first; the benchmark answers.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    Timed(state, "erase", [] { return RunTask(nullptr, Image(Destination(), true)); });
}

void DdErase(benchmark::State& state)
{
    Timed(state, "dd-erase", [] {
        return Dd({"if=/dev/zero", "of=" + Destination().string(), "bs=1M", "count=2048", "conv=notrunc"});
    });
}

void BlocksToFile(benchmark::State& state)
{
    Timed(state, "dump", [] {
        std::string error;
        auto source = Image(Source(), false);
        auto out = BlockOperations::CreateOutputFile(Folder() / "dump.dimg", kBlockSize, *source, {}, error);
        return out && RunTask(source, out);
    });
}

// A 2 GiB FAT32 volume (4 KiB clusters) with kFatFiles files of 64 MiB, made once.
std::filesystem::path FatVolume()
{
    const std::filesystem::path path = Folder() / "fat32.img";
    if (std::filesystem::exists(path))
        return path;
    const std::filesystem::path data = Folder() / "data.bin";
    {
        std::ofstream out(data, std::ios::binary);
        std::string chunk(size_t(1) << 20, '\0');
        for (int64_t done = 0; done < kFatFileBytes; done += int64_t(chunk.size())) {
            for (size_t i = 0; i < chunk.size(); i += 509)
                chunk[i] = char(done / 1021 + int64_t(i));
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
    }
    if (!Run({"mkfs.fat", "-F", "32", "-s", "8", "-C", path.string(), std::to_string(kImageBytes / 1024)}))
        return {};
    for (int i = 0; i < kFatFiles; ++i)
        if (!Run({"mcopy", "-i", path.string(), data.string(), "::/file" + std::to_string(i) + ".bin"}))
            return {};
    std::filesystem::remove(data);
    return path;
}

void Backup(benchmark::State& state)
{
    const std::filesystem::path volume = FatVolume();
    const std::filesystem::path out = Folder() / "fat32.dbak";
    Timed(state, "backup", [&] {
        auto source = Image(volume, false);
        return source && !UsedBlocksBackup::Backup(source, out).Failed();
    });
    fileBytes["backup"] = double(std::filesystem::file_size(out));
}

void PartcloneBackup(benchmark::State& state)
{
    const std::filesystem::path volume = FatVolume();
    const std::filesystem::path out = Folder() / "fat32.pcl";
    Timed(state, "partclone", [&] {
        return Run({"partclone.fat", "-c", "-q", "-s", volume.string(), "-O", out.string(), "-L",
                    (Folder() / "partclone.log").string()});
    });
    fileBytes["partclone"] = double(std::filesystem::file_size(out));
}

void DdToFile(benchmark::State& state)
{
    Timed(state, "dd-dump", [] {
        std::filesystem::remove(Folder() / "dd.dimg");
        return Dd({"if=" + Source().string(), "of=" + (Folder() / "dd.dimg").string(), "bs=1M"});
    });
}

} // namespace

BENCHMARK(Copy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Erase)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdErase)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BlocksToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DdToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Backup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PartcloneBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    // The journals that writing to the images claims go to the scratch folder.
    std::filesystem::create_directories(Folder());
    Seams::SetDesktopFolder(Folder().string());
    // The scratch folder goes when Run returns: the other ratios are printed from what it recorded.
    const int result = RatioMain::Run(argc, argv, Folder(), secondsPerRun, "copy", "dd-copy",
                                      "Copying 2 GiB between image files takes %.2fx the time of dd bs=1M conv=notrunc\n");
    for (const auto& [ours, reference, text] :
         {std::tuple<const char*, const char*, const char*>{"erase", "dd-erase", "Erasing 2 GiB of an image file takes %.2fx the time of dd if=/dev/zero conv=notrunc\n"},
          {"dump", "dd-dump", "Writing 2 GiB of blocks to a new file takes %.2fx the time of dd bs=1M\n"}})
        if (secondsPerRun.count(ours) && secondsPerRun.count(reference) && secondsPerRun[reference] > 0)
            std::printf(text, secondsPerRun[ours] / secondsPerRun[reference]);
    if (secondsPerRun.count("backup") && secondsPerRun.count("partclone") && secondsPerRun["partclone"] > 0 &&
        fileBytes["partclone"] > 0)
        std::printf("Backing up a 2 GiB FAT32 volume with %d MiB of files takes %.2fx the time of partclone.fat -c; "
                    "the file is %.2fx the size of its image\n",
                    int(kFatFiles * (kFatFileBytes >> 20)), secondsPerRun["backup"] / secondsPerRun["partclone"],
                    fileBytes["backup"] / fileBytes["partclone"]);
    return result;
}

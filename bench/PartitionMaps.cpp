// Reading the partition map and recognising the volumes of a 64-partition GPT image, and walking
// the FAT of a 2 GiB FAT32 volume, against fsck.fat -n on the same image in the same run. The
// images are made once, by sgdisk and mkfs.fat, in a temporary folder.
#include "filesystems/FATFS.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include "SpawnTool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kPartitions = 64;
constexpr int64_t kPartitionMiB = 4;

using SpawnTool::Run;

// The images' folder, removed with everything in it when the program ends.
struct ImageFolder {
    ImageFolder()
    {
        // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change;
        // path is set only when the folder was really made.
        std::string pattern = (std::filesystem::temp_directory_path() / "dravik-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~ImageFolder()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

std::filesystem::path Folder()
{
    // Made at the first call and destroyed at normal program exit, so the images outlive every
    // benchmark that reads them.
    static ImageFolder folder;
    return folder.path;
}

std::filesystem::path Blank(const std::string& name, int64_t bytes)
{
    std::filesystem::path file = Folder() / name;
    std::filesystem::remove(file);
    { std::ofstream(file.string()); }
    // resize_file needs an existing file, which the scoped stream above has created and closed.
    // The added length reads as zeros without being written out.
    std::filesystem::resize_file(file, uintmax_t(bytes));
    return file;
}

// 64 partitions of 4 MiB, each holding a FAT volume.
const std::filesystem::path& GptImage()
{
    static std::filesystem::path image = [] {
        // 64 x 4 MiB plus 2 MiB gives 258 MiB: 1 MiB before the first partition for the primary
        // GPT, and 1 MiB after the last for the backup at the end.
        std::filesystem::path file = Blank("gpt64.img", (kPartitions * kPartitionMiB + 2) << 20);
        std::vector<std::string> argv = {"sgdisk", "-o", "-a", "2048"};
        for (int i = 1; i <= kPartitions; ++i) {
            argv.push_back("-n");
            // Start 0 leaves the place to sgdisk, which packs the partitions one after another
            // from block 2048; the offsets computed for mkfs.fat below rely on that.
            argv.push_back(std::to_string(i) + ":0:+" + std::to_string(kPartitionMiB) + "M");
        }
        argv.push_back(file.string());
        if (Run(argv) != 0)
            return std::filesystem::path();
        for (int i = 0; i < kPartitions; ++i) {
            // In 512-byte sectors, 2048 to the MiB: partition 0 starts at 2048, partition 1 at
            // 2048 + 8192 = 10240, the last at 518144.
            int64_t start = 2048 + int64_t(i) * kPartitionMiB * 2048;
            // The offset is in sectors but the size in 1 KiB blocks: 4 x 1024 = 4096 of them,
            // exactly one partition, so no volume runs into the next.
            Run({"mkfs.fat", "--offset", std::to_string(start), file.string(), std::to_string(kPartitionMiB * 1024)});
        }
        return file;
    }();
    return image;
}

const std::filesystem::path& Fat32Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path file = Blank("fat32-2g.img", int64_t(2) << 30);
        // 8 sectors make a cluster of 4 KiB, so 2 GiB holds somewhat under 524288 clusters, and at
        // 4 bytes an entry the FAT to walk is about 2 MiB.
        if (Run({"mkfs.fat", "-F", "32", "-s", "8", file.string()}) != 0)
            return std::filesystem::path();
        return file;
    }();
    return image;
}

// Null when the file does not open; the callers turn that into a skipped benchmark with the
// missing tools named.
std::shared_ptr<Container> Open(const std::filesystem::path& file)
{
    auto disk = std::make_shared<LocalFile>(file, false, 512);
    if (!disk->Open())
        return nullptr;
    return std::make_shared<Container>(disk, 512);
}

void ReadGpt64AndRecogniseVolumes(benchmark::State& state)
{
    std::shared_ptr<Container> cont = Open(GptImage());
    if (!cont) {
        state.SkipWithError("no GPT image (sgdisk, mkfs.fat)");
        return;
    }
    for (auto _ : state) {
        // A new map for each iteration, so the parsing is timed every time, while the container is
        // shared by them all.
        DiskPartitions map(cont);
        if (!map.Read() || map.parts.size() != kPartitions) {
            state.SkipWithError("the map did not read");
            return;
        }
        // Counts the volumes recognised, inside the timed loop: FSInfo() is part of the work
        // measured, and one partition not seen as FAT stops the benchmark.
        int fat = 0;
        for (const auto& p : map.parts)
            fat += p->FSInfo() == "FAT";
        if (fat != kPartitions) {
            state.SkipWithError("not every volume was recognised");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPartitions);
}

void WalkFat32Of2GiB(benchmark::State& state)
{
    std::shared_ptr<Container> cont = Open(Fat32Image());
    if (!cont) {
        state.SkipWithError("no FAT32 image (mkfs.fat)");
        return;
    }
    FATFS fs(cont, nullptr, {});
    for (auto _ : state) {
        // Starts empty each time, so that one walk's extents are not added to those of the walk
        // before.
        ExtentsCollection used;
        if (!fs.AddUsedBlocks(false, used, *cont)) {
            state.SkipWithError(fs.Problem().c_str());
            return;
        }
        benchmark::DoNotOptimize(used.TotalLength());
    }
}

void FsckFatReadOnlyOf2GiB(benchmark::State& state)
{
    const std::filesystem::path& image = Fat32Image();
    // No container is opened here, so the empty path of a failed mkfs.fat has to be caught by
    // hand.
    if (image.empty()) {
        state.SkipWithError("no FAT32 image (mkfs.fat)");
        return;
    }
    for (auto _ : state) {
        // With -n the image is left unchanged, so every iteration checks the same volume. The time
        // includes launching the process.
        if (Run({"fsck.fat", "-n", image.string()}) != 0) {
            state.SkipWithError("fsck.fat failed");
            return;
        }
    }
}

} // namespace

BENCHMARK(ReadGpt64AndRecogniseVolumes)->Unit(benchmark::kMillisecond);
BENCHMARK(WalkFat32Of2GiB)->Unit(benchmark::kMillisecond);
BENCHMARK(FsckFatReadOnlyOf2GiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

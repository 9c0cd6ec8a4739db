// Converting a 4-partition MBR to a GPT through the journal, and rewriting a GPT of 128 entries
// with fresh checksums. (No row against sgdisk -g: it syncs and sleeps a second, which is not the
// same work.) The images are made by sfdisk and sgdisk in a scratch folder; each run starts from a
// fresh copy.
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "partitions/DiskPartitions.h"
#include "RatioMain.h"

#include "SpawnTool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kImageBytes = int64_t(64) << 20;

// Mean seconds of one change by label, filled by TimeOurs from its own clock.
std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()));
}

using SpawnTool::Run;

std::filesystem::path Blank(const std::string& name)
{
    std::filesystem::path file = Folder() / "images" / name;
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file.string()); }
    std::filesystem::resize_file(file, uintmax_t(kImageBytes));
    return file;
}

// Four partitions, the last ending 64 blocks before the disk's end.
const std::filesystem::path& MbrImage()
{
    static std::filesystem::path image = [] {
        std::filesystem::path file = Blank("mbr4.img");
        std::filesystem::path script = Folder() / "images" / "layout";
        // The stream is a temporary, closed at the end of this statement, so the whole script is
        // on disk before sfdisk reads it. Each start is the one before plus its size (2048 + 32768
        // = 34816). The last partition ends at 100352 + 30656 = 131008 of 131072 blocks, and the
        // 64 left over hold the 33 blocks of a backup GPT.
        std::ofstream(script.string()) << "label: dos\nstart=2048, size=32768, type=c\nstart=34816, size=32768, type=7\n"
                                          "start=67584, size=32768, type=83\nstart=100352, size=30656, type=82\n";
        // The target is a plain file, so there is no kernel partition table to reread or update.
        if (Run({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", file.string()}, script.string()) != 0)
            return std::filesystem::path();
        return file;
    }();
    return image;
}

// 128 partitions of 1000 blocks.
const std::filesystem::path& Gpt128Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path file = Blank("gpt128.img");
        // Alignment 1, because starts 1000 blocks apart are not multiples of sgdisk's usual 2048
        // and would be moved.
        std::vector<std::string> argv = {"sgdisk", "-o", "-a", "1"};
        for (int i = 1; i <= 128; ++i) {
            argv.push_back("-n");
            // Partition 1 starts at 2048, partition 2 at 3048 and partition 128 at 129048; the
            // last ends near 130048, short of the backup GPT at the end of the 131072 blocks.
            argv.push_back(std::to_string(i) + ":" + std::to_string(2048 + (i - 1) * 1000) + ":+1000");
        }
        argv.push_back(file.string());
        if (Run(argv) != 0)
            return std::filesystem::path();
        return file;
    }();
    return image;
}

std::filesystem::path FreshCopy(const std::filesystem::path& image)
{
    std::filesystem::path copy = Folder() / "work.img";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    // The journal's home is emptied along with the image, so no run meets the journal of a copy
    // that has since been overwritten. The name must match the folder TimeOurs sets.
    std::filesystem::remove_all(Folder() / "desktop");
    std::filesystem::create_directories(Folder() / "desktop");
    return copy;
}

// One timed run of ours on a fresh copy: the map read, then changed through the journal.
void TimeOurs(benchmark::State& state, const std::filesystem::path& image, const std::string& label,
              bool (*change)(DiskPartitions&))
{
    if (image.empty()) {
        state.SkipWithError("no image (sfdisk, sgdisk)");
        return;
    }
    Seams::SetDesktopFolder((Folder() / "desktop").string());
    // Any question gets a default answer at once, so a run cannot stop to wait for a user.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    double total = 0;
    for (auto _ : state) {
        // Copying 64 MiB and opening the disk stay off both clocks: the benchmark's is paused
        // here, and start is taken only after it resumes.
        state.PauseTiming();
        std::filesystem::path copy = FreshCopy(image);
        auto disk = std::make_shared<LocalFile>(copy, false, 512);
        if (!disk->Open() || !disk->EnableWriting()) {
            state.SkipWithError("the image cannot be made writable");
            break;
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        // The container is new in each run too, so reading the map is timed without anything an
        // earlier container held.
        DiskPartitions map(std::make_shared<Container>(disk, 512));
        if (!map.Read() || !change(map)) {
            state.SkipWithError(("the map was not written: " + map.WriteError()).c_str());
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // Closed before the next turn copies a fresh image over the same work.img.
        disk->Close();
        state.ResumeTiming();
    }
    // The floor of 1 keeps the division defined when no iteration was counted.
    secondsPerRun[label] = total / double(std::max<int64_t>(1, state.iterations()));
}

void ConvertFourPartitionMBR(benchmark::State& state)
{
    // The change must be a plain function pointer, so these lambdas capture nothing. A map that
    // needs fixing fails the run before any conversion is tried.
    TimeOurs(state, MbrImage(), "convert", [](DiskPartitions& map) { return !map.NeedsFix() && map.ConvertToGPT(); });
}

void RewriteGPTOf128Entries(benchmark::State& state)
{
    TimeOurs(state, Gpt128Image(), "rewrite", [](DiskPartitions& map) {
        // The count is checked first, so a map read only in part is not rewritten and timed as if
        // it were the full table.
        return map.parts.size() == 128 && map.FixChecksums();
    });
}

} // namespace

// The fixed count also bounds the untimed work, at 20 image copies for each benchmark. Wall-clock
// time takes in the waits for the disk, which CPU time would leave out.
BENCHMARK(ConvertFourPartitionMBR)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(RewriteGPTOf128Entries)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv)
{
    // There is no second side to compare with, hence the empty reference label and no text for a
    // ratio.
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "convert", "", nullptr);
}

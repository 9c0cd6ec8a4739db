// The templates file Dravik ships: loading it; decoding the first block of each volume kind
// through the template the viewer would pick, summary included; and finding the contexts of a
// GPT disk holding FAT32, ext4 and NTFS volumes, timed beside sfdisk --json listing the same disk
// (a tool launch doing other work: no ratio).
// The images are made here by the real tools.
#include "RatioMain.h"
#include "SpawnTool.h"

#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/StrValProvider.h"
#include "templates/elements/StructWrapper.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Measures the shipped templates file in four ways, on images built in a scratch folder. The
// decode benchmarks are registered from a table before main runs, but each image is made only when
// its benchmark asks for it. Benchmarks that need templates reload the global set through
// LoadShipped first, so none depends on what ran before it. The two timed benchmarks leave their
// mean in this map, which main hands to RatioMain::Run and then reads for the closing line.
std::map<std::string, double> seconds;
const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "dravik-bench-shipped-templates";
const std::filesystem::path shipped = std::filesystem::path(DRAVIK_SOURCE_DIR) / "Resources" / "templates.xml";

// Truncating before resizing drops whatever an earlier run left, so the file comes back as zeros
// of the full size: 40 MiB gives 40 << 20 = 41943040 bytes.
std::filesystem::path Blank(const std::string& name, int64_t mib)
{
    std::filesystem::create_directories(scratch);
    std::filesystem::path file = scratch / name;
    std::ofstream(file, std::ios::trunc).close();
    std::filesystem::resize_file(file, uintmax_t(mib) << 20);
    return file;
}

// The path goes last on the command line, after the options, so argv is taken by value and
// extended. The file already has its full size, which tells the tool how large a volume to make.
std::filesystem::path Volume(const std::string& name, int64_t mib, std::vector<std::string> argv)
{
    std::filesystem::path file = Blank(name, mib);
    argv.push_back(file.string());
    SpawnTool::Run(argv);
    return file;
}

// The offset is in bytes. Opening the image for both reading and writing keeps its contents;
// opening it for writing alone would truncate it and lose the partition table.
void CopyInto(const std::filesystem::path& image, const std::filesystem::path& volume, int64_t offset)
{
    std::ifstream in(volume, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The GPT disk: partitions of 40, 20 and 20 MiB from sector 2048 on, each with its volume.
const std::filesystem::path& GptDisk()
{
    // Built once per process at the first call, then shared by the mbr sample and both timed
    // benchmarks.
    static const std::filesystem::path disk = [] {
        std::filesystem::path image = Blank("gpt.img", 96);
        SpawnTool::Run({"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", "-n", "2:0:+20M", "-t", "2:8300", "-n",
                        "3:0:+20M", "-t", "3:0700", image.string()});
        // The offsets repeat the layout given to sgdisk, in 512-byte sectors: 40 MiB is 81920
        // sectors and 20 MiB is 40960, so the volumes start at 1, 41 and 61 MiB and the last ends
        // at 81 of 96. Each volume is as large as its partition; change a size in one place and
        // the other must follow.
        CopyInto(image, Volume("p1", 40, {"mkfs.fat", "-F", "32"}), 2048 * 512);
        CopyInto(image, Volume("p2", 20, {"mke2fs", "-q", "-t", "ext4"}), (2048 + 81920) * 512);
        CopyInto(image, Volume("p3", 20, {"mkntfs", "-q", "-F"}), (2048 + 81920 + 40960) * 512);
        return image;
    }();
    return disk;
}

// Gives null when the file cannot be opened.
std::shared_ptr<Container> Open(const std::filesystem::path& file, int32_t blockSize)
{
    auto disk = std::make_shared<LocalFile>(file, false, blockSize);
    if (!disk->Open())
        return nullptr;
    return std::make_shared<Container>(disk, blockSize);
}

// The unload comes first because the set of templates is global and outlives a benchmark. It also
// counts in the time ShippedFileLoad reports.
bool LoadShipped()
{
    Templates::Unload();
    Templates::Parser parser;
    return parser.ParseFile(shipped);
}

void ShippedFileLoad(benchmark::State& state)
{
    for (auto _ : state)
        if (!LoadShipped())
            state.SkipWithError("the shipped templates file does not load");
}

struct Sample {
    std::string name;
    int32_t blockSize;
    // Counted in units of blockSize: block 16 of the ISO image is byte 16 * 2048 = 32768, where
    // its first volume descriptor lies.
    int64_t block;
    // A function rather than a path, so that filling the table runs no tool.
    std::function<std::filesystem::path()> make;
};

const std::vector<Sample>& Samples()
{
    // The registered benchmarks hold references to these elements, so the vector must live as long
    // as the process and never change.
    static const std::vector<Sample> samples = {
        {"mbr", 512, 0, [] { return GptDisk(); }},
        {"fat12", 512, 0, [] { return Volume("fat12", 2, {"mkfs.fat", "-F", "12"}); }},
        {"fat32", 512, 0, [] { return Volume("fat32", 40, {"mkfs.fat", "-F", "32"}); }},
        {"exfat", 512, 0, [] { return Volume("exfat", 16, {"mkfs.exfat"}); }},
        {"ext4", 4096, 0, [] { return Volume("ext4", 32, {"mke2fs", "-q", "-t", "ext4"}); }},
        {"ntfs", 512, 0, [] { return Volume("ntfs", 16, {"mkntfs", "-q", "-F", "-L", "bench"}); }},
        {"iso9660", 2048, 16, [] {
             // An empty folder is enough as the source. The tool writes the whole image itself, so
             // no blank file is made first.
             std::filesystem::create_directories(scratch / "iso");
             std::filesystem::path iso = scratch / "iso.img";
             SpawnTool::Run({"genisoimage", "-quiet", "-V", "BENCH", "-o", iso.string(), (scratch / "iso").string()});
             return iso;
         }},
        {"udf", 2048, 256, [] { return Volume("udf", 8, {"mkudffs", "--media-type=hd", "--blocksize=2048"}); }},
    };
    return samples;
}

// One block read, its template detected and its root structure's summary made.
void DecodeFirstBlock(benchmark::State& state, const Sample& sample)
{
    if (!LoadShipped())
        return state.SkipWithError("the shipped templates file does not load");
    // The image is made and opened ahead of the loop, which keeps the tool's run out of the
    // measured time.
    auto container = Open(sample.make(), sample.blockSize);
    if (!container)
        return state.SkipWithError("the image was not made");
    auto view = std::make_shared<ViewContext>("partition", "Partition", container);
    size_t chars = 0;
    for (auto _ : state) {
        auto block = container->ReadBlockAt(sample.block);
        std::shared_ptr<Templates::Template> best;
        Templates::DetectTemplate(block, view, best);
        if (!best)
            return state.SkipWithError("no template decodes the block");
        auto root = best->TheStruct();
        // A root structure without a summary is measured for the read and the detection alone.
        if (root->SummaryExpr())
            chars += root->SummaryExpr()
                         ->StrVal(Templates::DataView::New(view, block, best, 0)->EnterStruct(root.get(), 0).get())
                         .size();
    }
    benchmark::DoNotOptimize(chars);
}

void FindAllViewContextsTimed(benchmark::State& state)
{
    if (!LoadShipped())
        return state.SkipWithError("the shipped templates file does not load");
    auto disk = Open(GptDisk(), 512);
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto contexts = Templates::FindAllViewContexts(disk);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Three partitions give four contexts, one more than their number. The check stands after
        // the clock is read, so it costs nothing in the figure.
        if (contexts.size() != 4)
            return state.SkipWithError("the GPT disk does not give its three partitions");
    }
    // The library may call this several times with growing iteration counts; each call overwrites
    // the mean, so the last one stands. An early return above records nothing.
    if (state.iterations())
        seconds["ours"] = total / double(state.iterations());
}

// Each pass covers starting the process, its work and waiting for its exit. The disk is made
// before the loop.
void SfdiskJsonTimed(benchmark::State& state)
{
    std::string image = GptDisk().string();
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        SpawnTool::Run({"sfdisk", "--json", image});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations())
        seconds["sfdisk"] = total / double(state.iterations());
}

// Runs during static initialisation, so the benchmarks exist before main starts the library.
const bool registered = [] {
    for (const Sample& s : Samples())
        benchmark::RegisterBenchmark(("DecodeFirstBlock/" + s.name).c_str(),
                                     [&s](benchmark::State& state) { DecodeFirstBlock(state, s); })
            ->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace

BENCHMARK(ShippedFileLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FindAllViewContextsTimed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(SfdiskJsonTimed)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv)
{
    const int result = RatioMain::Run(argc, argv, scratch, seconds, "ours", "sfdisk", nullptr);
    // Both entries are missing until the benchmarks have run, and one stays missing if its
    // benchmark was filtered out or failed; count looks without inserting a zero as operator[]
    // would.
    if (seconds.count("ours") && seconds.count("sfdisk"))
        std::printf("Contexts of a GPT disk: %.2f ms; sfdisk --json listing it: %.2f ms (a tool launch doing other "
                    "work: not the same work, no ratio)\n",
                    seconds["ours"] * 1e3, seconds["sfdisk"] * 1e3);
    return result;
}

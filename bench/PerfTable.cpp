// The performance table: each path timed the way users run it against the standard tool (or the
// floor) doing the same work, both sides run several times interleaved, their results checked to
// agree. Prints min/median/max seconds of each side, the ratio of the medians and its goal, and
// exits non-zero when a row missed its goal or its sides' results differ.
//   bench_PerfTable [--runs N] [--gib G] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "core/FindParams.h"
#include "filesystems/FATFS.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/script/HostBinding.h"
#include "framework/script/VxScript.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"

#include "PerfRows.h"
#include "TextImage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each path and its reference are wrapped as functions returning a short text, and main hands them
// to PerfRows in pairs, so two sides agree when their texts are equal. The two images are built on
// first request in one scratch folder and reused by later rows, which is why gImageBytes must have
// its final value before either is asked for. Our sides read an image through a Container, while
// the reference sides get the file's path. The script row needs no image. At the end main deletes
// the folder and returns the exit code PerfRows worked out.
constexpr int32_t kBlockSize = 512;
const std::string kLastBlockPattern = "0123456789ABCDEF";
const std::string kFirstBlockPattern = "FEDCBA9876543210";

// Whole GiB, so the size divides evenly into blocks of 512 bytes and into the 1/64 pieces of the
// FAT volume.
int64_t gImageBytes = int64_t(2) << 30;

fs::path Folder()
{
    // The process id keeps two runs at the same time from sharing, or deleting, each other's
    // images.
    static fs::path folder = fs::temp_directory_path() / ("dravik-perf-" + std::to_string(getpid()));
    return folder;
}

// One pattern in the first block, another in the last.
fs::path TextImageFile()
{
    static fs::path image = [] {
        fs::path path = Folder() / "text.img";
        // At 2 GiB the last block is number 4194303 and starts at byte 2147483136, so its pattern
        // lies at byte 2147483236. A forward find must pass over the whole image to reach it.
        TextImage::Write(path, gImageBytes, {{100, kFirstBlockPattern}, {gImageBytes - kBlockSize + 100, kLastBlockPattern}});
        return path;
    }();
    return image;
}

// A FAT32 volume of the image size, a quarter of it in files and one of them in pieces: sixteen
// files of 1/64 of the volume, every other one deleted, then one file that fills the holes.
fs::path Fat32Image()
{
    // The lambda runs once. An empty path from a failed mkfs.fat is remembered as well, so each
    // later call gives the same answer without trying again.
    static fs::path image = [] {
        fs::path path = Folder() / "fat32.img";
        fs::create_directories(path.parent_path());
        { std::ofstream(path, std::ios::binary); }
        fs::resize_file(path, uint64_t(gImageBytes));
        // Eight sectors of 512 bytes make 4 KiB clusters. A 2 GiB volume then has about 524,000 of
        // them, far above the minimum that FAT32 requires.
        if (Seams::RunCommand({"mkfs.fat", "-F", "32", "-s", "8", path.string()}).exitCode != 0)
            return fs::path();
        const fs::path piece = Folder() / "piece.bin";
        { std::ofstream(piece, std::ios::binary); }
        fs::resize_file(piece, uint64_t(gImageBytes / 64));
        auto mtools = [&](std::vector<std::string> argv) {
            // The image option goes right after the program's name, before the file operands:
            // {"mdel", "::f1"} becomes mdel -i <image> ::f1, where "::" stands for the root of
            // that image.
            argv.insert(argv.begin() + 1, {"-i", path.string()});
            return Seams::RunCommand(argv).exitCode == 0;
        };
        bool ok = true;
        for (int i = 0; i < 16 && ok; ++i)
            ok = mtools({"mcopy", piece.string(), "::f" + std::to_string(i)});
        // At 2 GiB each file has 32 MiB, so deleting the eight odd ones frees 256 MiB in separate
        // holes, exactly the size of the file copied next.
        for (int i = 1; i < 16 && ok; i += 2)
            ok = mtools({"mdel", "::f" + std::to_string(i)});
        fs::resize_file(piece, uint64_t(gImageBytes / 8));
        ok = ok && mtools({"mcopy", piece.string(), "::pieces"});
        fs::remove(piece);
        if (!ok)
            std::printf("FAT walk: mtools could not fill the volume; it is measured empty\n");
        return path;
    }();
    return image;
}

// Gives null when the file does not open; main tests for this before it builds a row on the
// result.
std::shared_ptr<Container> Open(const fs::path& file)
{
    auto disk = std::make_shared<LocalFile>(file, false, kBlockSize);
    if (!disk->Open())
        return nullptr;
    return std::make_shared<Container>(disk, kBlockSize);
}

using PerfRows::Row;

FindParams Params(const std::string& text, bool reverse, bool caseMatters)
{
    FindParams p;
    p.atOffset = -1;
    p.dataToFind = text;
    p.reverseScan = reverse;
    p.caseMatters = caseMatters;
    return p;
}

// The search as the block viewer's find thread runs it: slices of 500 ms until found.
std::string FindAll(const Container& container, const FindParams& params)
{
    // A reverse scan starts one past the last block and runs down to 0; a forward scan takes the
    // same range the other way.
    int64_t block = params.reverseScan ? container.BlockCount() : 0;
    const int64_t limit = params.reverseScan ? 0 : container.BlockCount();
    bool found = false;
    int32_t offset = 0;
    // The body is empty because the progress lives in the arguments: block carries the position
    // from one slice to the next. The loop ends on a match or when a call returns false.
    while (!found && container.FindInBlocks(params, 500, limit, block, found, offset)) {
    }
    return found ? "block " + std::to_string(block) + " offset " + std::to_string(offset) : "not found";
}

// The finder writes result and done, locals of this function, so the function may not return
// before the finder has finished. The loop ends only once the timer has seen done.
std::string FindOnFiber(const Container& container, const FindParams& params)
{
    std::string result;
    bool done = false;
    Thread finder([&] {
        result = FindAll(container, params);
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    // Polling also covers a find that ends before exec starts: a quit sent then would have no
    // effect, but the next tick still sees done. The price is up to about a millisecond on the
    // measured time.
    poll.start(1);
    finder.Run();
    loop.exec();
    return result;
}

std::string Grep(const std::string& pattern, const fs::path& file)
{
    // A count of 1 is turned into the text FindAll gives for the last block, "block 4194303 offset
    // 100" at 2 GiB. This holds only for kLastBlockPattern. Other output is returned as it is and
    // so shows up as a difference.
    Seams::CommandResult r = Seams::RunCommand({"grep", "-c", "-F", "-a", pattern, file.string()});
    // grep counts lines; both sides agree when the one match was found.
    return r.output == "1\n" ? "block " + std::to_string(gImageBytes / kBlockSize - 1) + " offset 100" : r.output;
}

std::string ReadThrough(const Container& container)
{
    // 1 MiB is 2048 blocks of 512 bytes, the same piece size dd is given.
    const int32_t blocksPerChunk = (1 << 20) / kBlockSize;
    int64_t bytes = 0;
    for (int64_t b = 0; b < container.BlockCount(); b += blocksPerChunk) {
        const int32_t n = int32_t(std::min<int64_t>(blocksPerChunk, container.BlockCount() - b));
        std::shared_ptr<DataCache> chunk = container.ReadBlocks(b, n);
        if (!chunk)
            return "read failed at block " + std::to_string(b);
        bytes += int64_t(chunk->Size());
    }
    return std::to_string(bytes) + " bytes";
}

// With status=none dd reports no count, so the file's size stands in for it once dd exits with 0,
// worded as in ReadThrough.
std::string Dd(const fs::path& file)
{
    Seams::CommandResult r =
        Seams::RunCommand({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M", "status=none"});
    return r.exitCode == 0 ? std::to_string(fs::file_size(file)) + " bytes" : "dd failed";
}

// The floor of the FAT walk: the FAT read with pread in 1 MiB pieces, its used entries counted.
std::string FatFloor(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return "cannot open";
    uint8_t boot[512];
    if (pread(fd, boot, sizeof boot, 0) != ssize_t(sizeof boot)) {
        close(fd);
        return "cannot read block 0";
    }
    // Reads n little-endian bytes, at most four, from the highest down: bytes 00 02 give 0x0200,
    // which is 512.
    auto le = [&](int at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | boot[at + i];
        return v;
    };
    const uint64_t bytesPerSector = le(11, 2), reserved = le(14, 2), fatSectors = le(36, 4), sectors = le(32, 4);
    const uint64_t perCluster = le(13, 1);
    const uint64_t dataSectors = sectors - reserved - le(16, 1) * fatSectors;
    // Cluster numbers start at 2, so the table has two entries more than there are clusters: 8000
    // data sectors at 8 per cluster make 1000 clusters and 1002 entries.
    const uint64_t entries = dataSectors / perCluster + 2;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t used = 0;
    // An entry takes 4 bytes, so a full buffer holds 262144 of them. Only the first FAT is read,
    // starting right after the reserved sectors.
    for (uint64_t at = 0; at < entries * 4; at += buffer.size()) {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), entries * 4 - at));
        if (pread(fd, buffer.data(), n, off_t(reserved * bytesPerSector + at)) != ssize_t(n))
            break;
        for (size_t i = 0; i < n; i += 4) {
            const uint64_t entry = (at + i) / 4;
            uint32_t v;
            std::memcpy(&v, buffer.data() + i, 4);
            // The top four bits of an entry are not part of its value and are masked off. Entries
            // 0 and 1 describe no cluster, 0 means free and 0x0FFFFFF7 marks a bad cluster;
            // anything else counts as used.
            used += entry >= 2 && (v & 0x0FFFFFFF) != 0 && (v & 0x0FFFFFFF) != 0x0FFFFFF7;
        }
    }
    close(fd);
    return std::to_string(used) + " clusters";
}

std::string FatWalk(const std::shared_ptr<Container>& container)
{
    FATFS volume(container, nullptr, {});
    ExtentsCollection used;
    if (!volume.AddUsedBlocks(false, used, *container))
        return volume.Problem();
    // The walk counts the boot area and the FATs as used too; the floor counts clusters only.
    std::shared_ptr<DataCache> boot = container->ReadBlockAt(0);
    // Reserved sectors plus the number of FATs times their length: 32 + 2 * 4096 gives 8224 blocks
    // to take off before dividing by the sectors per cluster. The sum relies on sectors being as
    // long as the container's 512-byte blocks.
    const int64_t system = int64_t(boot->UInt16(14)) + int64_t(boot->UInt8(16)) * int64_t(boot->UInt32(36));
    return std::to_string((used.TotalLength() - system) / boot->UInt8(13)) + " clusters";
}

// Receives the script's result: the binding exposes p_resultInt under its own name, so the
// script's last assignment lands in this field.
class LoopHost : public ScriptHost {
public:
    const HostBinding& ScriptBinding() const override
    {
        static const HostBinding binding = HostBinding().Property("p_resultInt", &LoopHost::p_resultInt);
        return binding;
    }
    int64_t p_resultInt = 0;
};

// Turns compile and run-time errors into exceptions, so a broken script cannot pass off the
// initial 0 as its result.
class LoopScript : public VxScript {
protected:
    void CompilerError(int line, int, const std::string& message) override
    {
        throw RuntimeException("line " + std::to_string(line) + ": " + message);
    }
    void RuntimeError(int, const RuntimeException& error) override { throw RuntimeException(error.Message()); }
};

// Compiling is part of each timed call, just as the Lua side includes the launch of its
// interpreter.
std::string ScriptLoop()
{
    LoopHost host;
    LoopScript script;
    script.SetSource("Dim s As Int64 = 0\n"
                     "For i As Int64 = 1 To 10000000\n"
                     "  s = (s + i * 7) Xor (i Shr 3)\n"
                     "Next\n"
                     "p_resultInt = s");
    script.SetContext(&host);
    script.Precompile();
    script.Run();
    return std::to_string(host.p_resultInt);
}

std::string LuaLoop()
{
    Seams::CommandResult r = Seams::RunCommand({"lua5.4", std::string(DRAVIK_BENCH_DIR) + "/lua/integer_loop.lua"});
    // "IntegerLoop <seconds> <result>"
    const size_t last = r.output.find_last_of(' ');
    // Takes what lies between the last space and the line's end: "IntegerLoop 0.5 42" gives "42".
    // The seconds Lua prints are ignored, since they differ from run to run.
    return last == std::string::npos ? "lua failed" : r.output.substr(last + 1, r.output.find('\n') - last - 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    // Stopping one short of argc ensures that a value follows the option. Zero, negative numbers
    // and text that is no number all become 1 GiB.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--gib")
            gImageBytes = int64_t(std::max(1, std::atoi(argv[i + 1]))) << 30;
    const std::string size = std::to_string(gImageBytes >> 30) + " GiB";
    std::shared_ptr<Container> text = Open(TextImageFile());
    if (!text) {
        std::printf("the text image does not open\n");
        return 1;
    }
    const FindParams forward = Params(kLastBlockPattern, false, true);
    Row("Find 16 bytes in the last block of " + size + ", on a fiber as the block viewer runs it",
        {"Dravik (fiber)", [&] { return FindOnFiber(*text, forward); }},
        {"grep -c -F -a", [&] { return Grep(kLastBlockPattern, TextImageFile()); }}, 1.0);
    Row("The same on the main context", {"Dravik (main)", [&] { return FindAll(*text, forward); }},
        {"grep -c -F -a", [&] { return Grep(kLastBlockPattern, TextImageFile()); }}, 1.0);
    // The two sides find different patterns at opposite ends, so their places can't be compared
    // directly. Each is reduced to "whole image" when its match is right.
    Row("Reverse find over the whole image against forward",
        {"Dravik reverse", [&] {
             return FindAll(*text, Params(kFirstBlockPattern, true, true)) == "block 0 offset 100" ? "whole image"
                                                                                                    : "wrong place";
         }},
        {"Dravik forward", [&] { return FindAll(*text, forward) != "not found" ? "whole image" : "wrong place"; }}, 1.2);
    // The lower-case text can match the upper-case pattern only when case is ignored; both sides
    // must then name the same block and offset.
    Row("Case-insensitive find against case-sensitive",
        {"Dravik ignoring case", [&] { return FindAll(*text, Params("0123456789abcdef", false, false)); }},
        {"Dravik matching case", [&] { return FindAll(*text, forward); }}, 1.3);
    Row("Read " + size + " through a container over an image file in 1 MiB chunks",
        {"Dravik ReadBlocks", [&] { return ReadThrough(*text); }}, {"dd bs=1M", [&] { return Dd(TextImageFile()); }}, 1.1);
    std::shared_ptr<Container> fat = Fat32Image().empty() ? nullptr : Open(Fat32Image());
    if (fat) {
        Row("FAT walk of a " + size + " FAT32 volume against a plain pread-and-scan of its FAT",
            {"Dravik used-block walk", [&] { return FatWalk(fat); }},
            {"pread and scan", [&] { return FatFloor(Fat32Image()); }}, 2.0);
        // No goal is passed here, and the two texts differ by design: one counts clusters, the
        // other only says that the check went through.
        PerfRows::Unlike("FAT walk against fsck.fat -n (a tool launch that checks the whole volume: not the same work)",
                         {"Dravik used-block walk", [&] { return FatWalk(fat); }},
                         {"fsck.fat -n", [&] {
                              return Seams::RunCommand({"fsck.fat", "-n", Fat32Image().string()}).exitCode == 0
                                         ? std::string("volume checked")
                                         : std::string("fsck.fat failed");
                          }});
    } else {
        PerfRows::Miss("FAT walk", "no FAT32 image (mkfs.fat)");
    }
    Row("Script integer loop of 10,000,000 turns against Lua 5.4", {"Dravik script", ScriptLoop},
        {"lua5.4", LuaLoop}, 1.5);
    // With an error code remove_all doesn't throw, so a failed clean-up leaves the exit code of
    // the measurements as it is.
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}

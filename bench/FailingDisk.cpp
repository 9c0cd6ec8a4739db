// A failing disk: a loop device over the suite's FUSE file (tests/operations/fuse/BadSectorFs.cpp)
// holding 256 MiB + 192 KiB of random data, 17 of whose sectors cannot be read, in 8 ranges (the
// first sector, the last, a run across a 1 MiB boundary, two runs close together). The scan for
// read errors (Disk > Scan..., "Just scan for errors") against `ddrescue -d -b 512` and against
// `badblocks -b 512 -sv`, and Write Blocks to File against the same ddrescue, the two taking turns;
// every side must find exactly the unreadable sectors, and the copy must hold ddrescue's bytes.
// Before every run of either side the loop device's cache is dropped: each reads the medium.
//   bench_FailingDisk [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "BadSectorDevice.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "localdisk/LocalDevice.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"

#include "PerfRows.h"
#include "TaskRun.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kSector = 512;
constexpr int64_t kImageBytes = (int64_t(256) << 20) + (int64_t(192) << 10);
constexpr int64_t kLastSector = kImageBytes / kSector - 1;

// first sector and count of each unreadable range.
const std::vector<std::pair<int64_t, int64_t>> kBadRanges = {
    {0, 1}, {2047, 3}, {70001, 2}, {70005, 1}, {200000, 4}, {333333, 1}, {450000, 4}, {kLastSector, 1}};

std::vector<int64_t> BadSectors()
{
    std::vector<int64_t> sectors;
    for (const auto& [first, count] : kBadRanges)
        for (int64_t s = first; s < first + count; ++s)
            sectors.push_back(s);
    return sectors;
}

// "unreadable sectors 0, 2047-2049, ...": the sectors as runs.
std::string Describe(std::vector<int64_t> sectors)
{
    std::sort(sectors.begin(), sectors.end());
    sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
    std::string text = std::to_string(sectors.size()) + " unreadable sectors:";
    for (size_t i = 0; i < sectors.size();) {
        size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1)
            ++j;
        text += " " + std::to_string(sectors[i]) + (j > i ? "-" + std::to_string(sectors[j]) : "");
        i = j + 1;
    }
    return text;
}

std::string RangesTitle()
{
    std::string text;
    for (const auto& [first, count] : kBadRanges)
        text += (text.empty() ? "" : ", ") + std::to_string(first) +
                (count > 1 ? "-" + std::to_string(first + count - 1) : "");
    return text;
}

// The disk: made once, and gone with the program (the FUSE file system unmounts itself, the loop
// device detaches, the folder is removed).
struct FailingDisk {
    TestSupport::TempDir dir;
    std::unique_ptr<BadSectorDevice> device;

    FailingDisk()
    {
        const auto image = dir / "backing.img";
        {
            std::ofstream out(image, std::ios::binary);
            std::mt19937_64 random(65);
            std::vector<uint64_t> chunk(size_t(1) << 17);
            for (int64_t done = 0; done < kImageBytes;) {
                for (uint64_t& word : chunk)
                    word = random();
                const int64_t n = std::min<int64_t>(kImageBytes - done, int64_t(chunk.size() * 8));
                out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
                done += n;
            }
        }
        QStringList ranges;
        for (const auto& [first, count] : kBadRanges)
            ranges << QString("--bad=%1:%2").arg(first).arg(count);
        device = std::make_unique<BadSectorDevice>(dir, image, ranges);
    }

    const std::string& Loop() const { return device->loop; }

    // Nothing of the device stays cached: the next reader reads the medium.
    void DropCaches() const
    {
        const int fd = ::open(Loop().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, BLKFLSBUF, 0);
            ::close(fd);
        }
        const int file = ::open(device->File().c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
            ::close(file);
        }
    }
};

FailingDisk& Disk()
{
    static FailingDisk disk;
    return disk;
}

// The sectors named "Read error at blk N" in the debug log while work runs (blocks of 512 bytes).
template <typename Work>
std::vector<int64_t> ReadErrors(Work work)
{
    std::vector<int64_t> sectors;
    Seams::SetLogSink([&sectors](Seams::LogLevel, const std::string& text) {
        static const std::regex line("^Read error at blk (\\d+): ");
        std::smatch m;
        if (std::regex_search(text, m, line))
            sectors.push_back(std::stoll(m[1]));
    });
    work();
    Seams::SetLogSink(nullptr);
    return sectors;
}

std::shared_ptr<Container> Source(std::string& failure)
{
    auto disk = std::make_shared<LocalDevice>(Disk().Loop().substr(5));
    if (!disk->Open()) {
        failure = "failed: the loop device does not open: " + disk->LastErrorMsg();
        return nullptr;
    }
    return std::make_shared<Container>(disk, int32_t(kSector));
}

// The scan for read errors of the whole disk, as Disk > Scan... runs it.
std::string Scan()
{
    std::string failure;
    const auto source = Source(failure);
    if (!source)
        return failure;
    auto logger = std::make_shared<FileLogger>(Disk().dir / "scan.txt", true);
    bool ended = false;
    const std::vector<int64_t> sectors = ReadErrors([&] {
        auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, nullptr, 0,
                                                        std::make_shared<BlockScanReporter>(*source, logger, false),
                                                        false, true);
        task->Start();
        ended = TaskRun::ToEnd(task);
    });
    source->BaseDisk()->Close();
    return ended ? Describe(sectors) : "failed: the scan did not finish";
}

const std::filesystem::path& CopyFile()
{
    static const std::filesystem::path path = Disk().dir / "copy.img";
    return path;
}

const std::filesystem::path& RescueFile()
{
    static const std::filesystem::path path = Disk().dir / "ddrescue.img";
    return path;
}

// Write Blocks to File of the whole disk.
std::string Copy()
{
    std::string failure;
    const auto source = Source(failure);
    if (!source)
        return failure;
    std::filesystem::remove(CopyFile());
    std::string error;
    const auto dest = BlockOperations::CreateOutputFile(CopyFile(), int32_t(kSector), *source, {}, error);
    if (!dest)
        return "failed: " + error;
    bool ended = false;
    const std::vector<int64_t> sectors = ReadErrors([&] {
        auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 0,
                                                        nullptr, false, true);
        task->Start();
        ended = TaskRun::ToEnd(task);
    });
    dest->BaseDisk()->Close();
    source->BaseDisk()->Close();
    return ended ? Describe(sectors) : "failed: the copy did not finish";
}

// ddrescue with a fresh map; the sectors its map calls bad ("-").
std::string Ddrescue(const std::filesystem::path& out)
{
    const auto map = Disk().dir / "ddrescue.map";
    std::filesystem::remove(map);
    std::filesystem::remove(out);
    const Seams::CommandResult r =
        Seams::RunCommand({"ddrescue", "-d", "-b", "512", "-q", Disk().Loop(), out.string(), map.string()});
    if (r.exitCode != 0)
        return "failed: ddrescue: " + r.errorOutput;
    std::vector<int64_t> sectors;
    std::ifstream in(map);
    int statusLines = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The first line is the current position and status; then position, size and status of each area.
        if (statusLines++ == 0)
            continue;
        std::istringstream fields(line);
        std::string pos, size, status;
        fields >> pos >> size >> status;
        if (status == "-")
            for (int64_t at = std::stoll(pos, nullptr, 0); at < std::stoll(pos, nullptr, 0) + std::stoll(size, nullptr, 0);
                 at += kSector)
                sectors.push_back(at / kSector);
    }
    return Describe(sectors);
}

std::string Badblocks()
{
    const Seams::CommandResult r = Seams::RunCommand({"badblocks", "-b", "512", "-sv", Disk().Loop()});
    if (r.exitCode != 0)
        return "failed: badblocks: " + r.errorOutput;
    std::vector<int64_t> sectors;
    std::istringstream in(r.output);
    for (int64_t b; in >> b;)
        sectors.push_back(b);
    return Describe(sectors);
}

// The copy and ddrescue's image hold the same bytes (ddrescue's ends at its last sector read: a
// missing tail counts as zeros, as the copy keeps it).
std::string SameBytes()
{
    const std::string copy = TestSupport::ReadFile(CopyFile());
    std::string rescued = TestSupport::ReadFile(RescueFile());
    if (rescued.size() < copy.size())
        rescued.resize(copy.size(), '\0');
    if (copy == rescued)
        return "";
    return "the copy differs from ddrescue's image in sectors " +
           Describe(BadSectorDevice::DifferingSectors(copy, rescued));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    if (const std::string why = BadSectorDevice::Unavailable(); !why.empty()) {
        std::printf("Failing disk: cannot run here: %s\n", why.c_str());
        PerfRows::Miss("Failing disk", why);
        return PerfRows::ExitCode();
    }
    if (Disk().Loop().empty()) {
        PerfRows::Miss("Failing disk", "the FUSE file could not be attached to a loop device");
        return PerfRows::ExitCode();
    }
    // What each side found last: every one must name exactly the sectors that the file system fails.
    const std::string want = Describe(BadSectors());
    std::string found;
    const auto keep = [&found](std::string (*run)()) { return [&found, run] { return found = run(); }; };
    const auto exact = [&want, &found](const std::string& label) {
        if (PerfRows::Wanted(label) && found != want && found.rfind("failed", 0) != 0)
            PerfRows::Miss(label, "found " + found + ", not " + want);
    };
    const auto drop = [] { Disk().DropCaches(); };
    const std::string disk = "a loop device of 256 MiB + 192 KiB with unreadable sectors " + RangesTitle();
    const PerfRows::Side scan{"Dravik scan for read errors", keep(Scan), drop};

    std::string label = "Scan " + disk + " for read errors (Disk > Scan...) against ddrescue -d -b 512";
    PerfRows::Row(label, scan, {"ddrescue -d -b 512", [] { return Ddrescue(Disk().dir / "ddrescue-scan.img"); }, drop}, 2.0);
    exact(label);
    // badblocks reads through the page cache, which fails a whole 4 KiB page for one bad sector in
    // it: it names every sector of those pages. Only the scan is held to the exact sectors here.
    label = "The same scan against badblocks -b 512 -sv (which names whole pages)";
    PerfRows::Row(label, scan, {"badblocks -b 512 -sv", Badblocks, drop}, 0.5, false);
    exact(label);
    label = "Write Blocks to File of " + disk + " against ddrescue -d -b 512";
    PerfRows::Row(label, {"Dravik Write Blocks to File", keep(Copy), drop},
                  {"ddrescue -d -b 512", [] { return Ddrescue(RescueFile()); }, drop}, 2.0);
    exact(label);
    if (PerfRows::Wanted(label))
        if (const std::string differ = SameBytes(); !differ.empty())
            PerfRows::Miss(label, differ);
    return PerfRows::ExitCode();
}

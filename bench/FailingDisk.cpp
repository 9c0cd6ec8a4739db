// Failing disks: loop devices over the suite's FUSE file (tests/operations/fuse/BadSectorFs.cpp)
// holding random data, some of whose sectors cannot be read, in three layouts: few errors (256 MiB +
// 192 KiB, 17 unreadable sectors in 8 ranges: the first sector, the last, a run across a 1 MiB
// boundary, two runs close together), errors in most chunks (64 MiB, 200 single sectors at random
// places and an unreadable run of 8 MiB) and slow errors (32 MiB, 48 single sectors and a run of 64,
// each read that touches one waiting 20 ms before it fails). The scan for read errors as Disk >
// Scan... runs it ("Just scan for errors": its progress window, reporter and log) against
// `ddrescue -d -b 512` and (but on slow errors) against `badblocks -b 512 -sv`, and Write Blocks to
// File (behind its progress window) against the same ddrescue, the two taking turns; every side
// must find exactly the unreadable sectors, the scan's log must name them, and the copy must hold
// ddrescue's bytes. Each row also prints how many reads of each side touched a bad sector (the file
// system logs them); against ddrescue, ours may make no more. The scan and the copy of a partition
// of the disk with slow errors (from 1 MiB to its end) run against ddrescue over the same range. Before every run of either side the
// loop device's cache is dropped: each reads the medium. The windows are drawn offscreen.
//   bench_FailingDisk [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "BadSectorDevice.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/scan/FileLogger.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/ScanCommand.h"

#include "DeviceContainer.h"
#include "PerfRows.h"
#include "TaskRun.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kSector = 512;

// A disk's size and its unreadable ranges (first sector and count of each), in the order the
// file system is told them.
struct Layout {
    std::string title;
    int64_t bytes = 0;
    std::vector<std::pair<int64_t, int64_t>> badRanges;
    uint64_t seed = 0;
    // How long each read that touches a bad sector waits before it fails (0: it fails at once).
    int badDelayMs = 0;
};

Layout FewErrors()
{
    Layout layout;
    layout.bytes = (int64_t(256) << 20) + (int64_t(192) << 10);
    const int64_t last = layout.bytes / kSector - 1;
    layout.badRanges = {{0, 1}, {2047, 3}, {70001, 2}, {70005, 1}, {200000, 4}, {333333, 1}, {450000, 4}, {last, 1}};
    std::string ranges;
    for (const auto& [first, count] : layout.badRanges)
        ranges += (ranges.empty() ? "" : ", ") + std::to_string(first) +
                  (count > 1 ? "-" + std::to_string(first + count - 1) : "");
    layout.title = "a loop device of 256 MiB + 192 KiB with unreadable sectors " + ranges;
    layout.seed = 65;
    return layout;
}

// Single unreadable sectors at random places (none next to another or to the run) and one
// unreadable run, as on a disk that is dying; the chunks of 1 MiB they fall in.
std::set<int64_t> Scatter(Layout& layout, int64_t scattered, int64_t runFirst, int64_t runSectors, uint64_t seed)
{
    const int64_t sectors = layout.bytes / kSector;
    std::mt19937_64 random(seed);
    std::set<int64_t> at;
    while (int64_t(at.size()) < scattered) {
        const int64_t s = int64_t(random() % uint64_t(sectors));
        const bool nearRun = s >= runFirst - 1 && s <= runFirst + runSectors;
        if (!nearRun && !at.count(s - 1) && !at.count(s) && !at.count(s + 1))
            at.insert(s);
    }
    std::set<int64_t> chunks;
    for (const int64_t s : at) {
        layout.badRanges.emplace_back(s, 1);
        chunks.insert(s * kSector >> 20);
    }
    layout.badRanges.emplace_back(runFirst, runSectors);
    for (int64_t s = runFirst; s < runFirst + runSectors; s += (int64_t(1) << 20) / kSector)
        chunks.insert(s * kSector >> 20);
    chunks.insert((runFirst + runSectors - 1) * kSector >> 20);
    return chunks;
}

// Read errors in most 1 MiB chunks.
Layout ErrorsInMostChunks()
{
    constexpr int64_t kScattered = 200;
    constexpr int64_t kRunFirst = (int64_t(40) << 20) / kSector;
    constexpr int64_t kRunSectors = (int64_t(8) << 20) / kSector;
    Layout layout;
    layout.bytes = int64_t(64) << 20;
    const std::set<int64_t> chunks = Scatter(layout, kScattered, kRunFirst, kRunSectors, 74);
    layout.title = "a loop device of 64 MiB with read errors in " + std::to_string(chunks.size()) +
                   " of its 64 chunks of 1 MiB (" + std::to_string(kScattered) +
                   " single unreadable sectors at random places and an unreadable run of 8 MiB from 40 MiB on)";
    layout.seed = 74;
    return layout;
}

// A dying disk whose every read that touches a bad sector takes time to fail (each waits 20 ms
// here, where a real one often takes a second or more): there a scan or a copy costs what those
// reads cost. Single sectors at random places and a run across pieces of 64 KiB.
Layout SlowErrors()
{
    constexpr int64_t kScattered = 48;
    constexpr int64_t kRunFirst = (int64_t(20) << 20) / kSector + 100;
    constexpr int64_t kRunSectors = 64;
    Layout layout;
    layout.bytes = int64_t(32) << 20;
    layout.badDelayMs = 20;
    Scatter(layout, kScattered, kRunFirst, kRunSectors, 83);
    layout.title = "a loop device of 32 MiB whose reads that touch a bad sector each wait " +
                   std::to_string(layout.badDelayMs) + " ms before they fail (" + std::to_string(kScattered) +
                   " single unreadable sectors at random places and an unreadable run of " + std::to_string(kRunSectors) +
                   " sectors)";
    layout.seed = 83;
    return layout;
}

std::vector<int64_t> BadSectors(const Layout& layout)
{
    std::vector<int64_t> sectors;
    for (const auto& [first, count] : layout.badRanges)
        for (int64_t s = first; s < first + count; ++s)
            sectors.push_back(s);
    return sectors;
}

// "N unreadable sectors: 0, 2047-2049, ...": the sectors as runs.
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

// A disk of the layout: made when first asked for, and gone with the program (the FUSE file system
// unmounts itself, the loop device detaches, the folder is removed).
struct FailingDisk {
    Layout layout;
    TestSupport::TempDir dir;
    std::unique_ptr<BadSectorDevice> device;

    explicit FailingDisk(Layout made)
        : layout(std::move(made))
    {
        const auto image = dir / "backing.img";
        {
            std::ofstream out(image, std::ios::binary);
            std::mt19937_64 random(layout.seed);
            std::vector<uint64_t> chunk(size_t(1) << 17);
            for (int64_t done = 0; done < layout.bytes;) {
                for (uint64_t& word : chunk)
                    word = random();
                const int64_t n = std::min<int64_t>(layout.bytes - done, int64_t(chunk.size() * 8));
                out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
                done += n;
            }
        }
        QStringList ranges;
        for (const auto& [first, count] : layout.badRanges)
            ranges << QString("--bad=%1:%2").arg(first).arg(count);
        if (layout.badDelayMs > 0)
            ranges << QString("--bad-delay=%1").arg(layout.badDelayMs);
        device = std::make_unique<BadSectorDevice>(dir, image, ranges, BadSectorDevice::Attach::LoopDevice,
                                                   BadSectorDevice::Watch::None);
        if (!device->loop.empty() && !TakeQueuedReads())
            whyNot = "the loop device cannot be put in direct-I/O mode, in which it takes queued reads as a disk does";
    }

    // A loop device in its ordinary mode reads its file through the page cache one request at a
    // time, in one kernel worker that waits for the file system's answer before it takes the next:
    // however many reads a reader queues, each is a round trip between two threads, which costs
    // what the machine's load makes a wake-up cost (the scan's queued reads then took 0.24x to
    // 0.78x of badblocks' time on a busy machine and 0.66x on a quiet one). In direct-I/O mode it
    // hands every request on to the file at once, as a disk takes queued commands: the file
    // system, one thread, answers them one after the other without a wake-up between them.
    bool TakeQueuedReads() const
    {
        const int fd = ::open(Loop().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool set = ::ioctl(fd, LOOP_SET_DIRECT_IO, 1UL) == 0;
        ::close(fd);
        return set;
    }

    // Why the disk cannot be used, or "".
    std::string whyNot;
    // Where the range that the rows read starts: the whole disk (0), or a partition from there to
    // the disk's end.
    int64_t partStart = 0;

    const std::string& Loop() const { return device->loop; }
    std::filesystem::path CopyFile() const { return dir / "copy.img"; }
    std::filesystem::path RescueFile() const { return dir / "ddrescue.img"; }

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

// The sectors named "Read error at blk N" in the debug log while work runs (blocks of 512 bytes).
// Each entry still goes where the program's go; the bench's standard error is a file of its own.
template <typename Work>
std::vector<int64_t> ReadErrors(Work work)
{
    std::vector<int64_t> sectors;
    Seams::SetLogSink([&sectors](Seams::LogLevel level, const std::string& text) {
        Seams::WriteSystemLog(level, text);
        static const std::string lead = "Read error at blk ";
        if (text.compare(0, lead.size(), lead) == 0)
            sectors.push_back(std::strtoll(text.c_str() + lead.size(), nullptr, 10));
    });
    work();
    Seams::SetLogSink(nullptr);
    return sectors;
}

// The blocks the scan's log names on its "unreadable first - last" lines.
std::vector<int64_t> LoggedUnreadable(const std::filesystem::path& log)
{
    std::vector<int64_t> sectors;
    std::ifstream in(log);
    static const std::regex line("^unreadable (\\d+)(?: - (\\d+))?");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line))
            continue;
        const int64_t first = std::stoll(m[1]);
        const int64_t last = m[2].matched ? std::stoll(m[2]) : first;
        for (int64_t s = first; s <= last; ++s)
            sectors.push_back(s);
    }
    return sectors;
}

// The disk, or its partition.
std::shared_ptr<Container> Source(const FailingDisk& disk, std::string& failure)
{
    auto whole = DeviceContainer::Open(disk.Loop(), int32_t(kSector), failure);
    if (!whole || disk.partStart == 0)
        return whole;
    return std::make_shared<BlockPartition>(whole, disk.partStart, disk.layout.bytes - disk.partStart, int32_t(kSector));
}

// The disk's sectors of the source's blocks.
std::vector<int64_t> OnDisk(const FailingDisk& disk, std::vector<int64_t> blocks)
{
    for (int64_t& b : blocks)
        b += disk.partStart / kSector;
    return blocks;
}

// The scan for read errors of the disk or its partition, as the scan dialog's OK starts it: its
// reporter writing the log into the disk's folder, behind its progress window.
std::string Scan(const FailingDisk& disk)
{
    std::string failure;
    const auto source = Source(disk, failure);
    if (!source)
        return failure;
    auto logger = std::make_shared<FileLogger>(disk.dir.Path(), ScanOptions::LogReplace,
                                               "Scan " + source->LocalShortName(), ".txt");
    bool ended = false;
    const std::vector<int64_t> sectors = ReadErrors([&] {
        ended = TaskRun::ToEnd(ScanCommand::StartReportingScan(source, IntRange(0, source->BlockCount()), 0, false, logger));
    });
    source->BaseDisk()->Close();
    if (!ended)
        return "failed: the scan did not finish";
    const std::string found = Describe(OnDisk(disk, sectors));
    const std::string logged = logger->File() ? Describe(OnDisk(disk, LoggedUnreadable(*logger->File()))) : "no log";
    return logged == found ? found : "failed: the log names " + logged + ", the scan met " + found;
}

// Write Blocks to File of the disk or its partition, as the command starts it once the file is made.
std::string Copy(const FailingDisk& disk)
{
    std::string failure;
    const auto source = Source(disk, failure);
    if (!source)
        return failure;
    std::filesystem::remove(disk.CopyFile());
    std::string error;
    const auto dest = BlockOperations::CreateOutputFile(disk.CopyFile(), int32_t(kSector), *source, {}, error);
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
    return ended ? Describe(OnDisk(disk, sectors)) : "failed: the copy did not finish";
}

// The options that have ddrescue read the partition into an image of its own.
std::vector<std::string> DdrescueRange(const FailingDisk& disk)
{
    if (disk.partStart == 0)
        return {};
    return {"-i", std::to_string(disk.partStart), "-o", "0"};
}

// ddrescue with a fresh map; the sectors its map calls bad ("-").
std::string Ddrescue(const FailingDisk& disk, const std::filesystem::path& out)
{
    const auto map = disk.dir / "ddrescue.map";
    std::filesystem::remove(map);
    std::filesystem::remove(out);
    std::vector<std::string> command = {"ddrescue", "-d", "-b", "512", "-q"};
    const std::vector<std::string> range = DdrescueRange(disk);
    command.insert(command.end(), range.begin(), range.end());
    command.insert(command.end(), {disk.Loop(), out.string(), map.string()});
    const Seams::CommandResult r = Seams::RunCommand(command);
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

std::string Badblocks(const FailingDisk& disk)
{
    const Seams::CommandResult r = Seams::RunCommand({"badblocks", "-b", "512", "-sv", disk.Loop()});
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
std::string SameBytes(const FailingDisk& disk)
{
    const std::string copy = TestSupport::ReadFile(disk.CopyFile());
    std::string rescued = TestSupport::ReadFile(disk.RescueFile());
    if (rescued.size() < copy.size())
        rescued.resize(copy.size(), '\0');
    if (copy == rescued)
        return "";
    return "the copy differs from ddrescue's image in sectors " +
           Describe(BadSectorDevice::DifferingSectors(copy, rescued));
}

// The reads that touched a bad sector in each run of a row's two sides (the first pair's too),
// printed under the row. With a goal, no run of ours may make more of them than any of the
// reference's: a dying disk spends its retries on each.
void PrintReadCounts(const std::string& label, const std::string& ours, std::vector<size_t> a, const std::string& other,
                     std::vector<size_t> b, bool goal)
{
    if (!PerfRows::Wanted(label) || a.empty() || b.empty())
        return;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const auto range = [](const std::vector<size_t>& v) {
        return std::to_string(v.front()) + (v.back() != v.front() ? " to " + std::to_string(v.back()) : "");
    };
    const std::string line = "reads that touch a bad sector: " + ours + " " + range(a) + ", " + other + " " + range(b) +
                             (goal ? std::string(" (goal: at most the other's: ") + (a.back() <= b.front() ? "met" : "MISSED") + ")"
                                   : " (no goal)");
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    if (goal && a.back() > b.front())
        PerfRows::Miss(label, line);
}

// The rows of one disk, made only when one of them is wanted: the scan against ddrescue and against
// badblocks (withBadblocks), Write Blocks to File against ddrescue, the first and the last with
// goal (a ratio of times), each printing the reads of both sides that touched a bad sector.
void Rows(Layout (*layout)(), double goal, bool withBadblocks, int64_t partStart = 0)
{
    const Layout shape = layout();
    // A partition's rows read it from its start to the disk's end, ddrescue the same range.
    const std::string what = partStart == 0 ? shape.title
                                            : "the partition from byte " + std::to_string(partStart) +
                                                  " to the end of " + shape.title;
    const std::string ddrescue = partStart == 0 ? "ddrescue -d -b 512"
                                                : "ddrescue -d -b 512 -i " + std::to_string(partStart) + " -o 0";
    const std::string scanRow = "Scan " + what + " for read errors (Disk > Scan...) against " + ddrescue;
    // badblocks reads through the page cache, which fails a whole 4 KiB page for one bad sector in
    // it: it names every sector of those pages. Only the scan is held to the exact sectors here.
    const std::string badblocksRow = "The same scan of " + what + " against badblocks -b 512 -sv (which names whole pages)";
    const std::string copyRow = "Write Blocks to File of " + what + " against " + ddrescue;
    if (!PerfRows::Wanted(scanRow) && !(withBadblocks && PerfRows::Wanted(badblocksRow)) && !PerfRows::Wanted(copyRow))
        return;
    FailingDisk disk(shape);
    disk.partStart = partStart;
    if (disk.Loop().empty()) {
        PerfRows::Miss(shape.title, "the FUSE file could not be attached to a loop device");
        return;
    }
    if (!disk.whyNot.empty()) {
        PerfRows::Miss(shape.title, disk.whyNot);
        return;
    }
    // What each side found last: every one must name exactly the sectors that the file system fails.
    std::vector<int64_t> inRange = BadSectors(shape);
    inRange.erase(std::remove_if(inRange.begin(), inRange.end(), [partStart](int64_t s) { return s < partStart / kSector; }),
                  inRange.end());
    const std::string want = Describe(inRange);
    std::string found;
    const auto keep = [&found, &disk](std::string (*run)(const FailingDisk&)) {
        return [&found, &disk, run] { return found = run(disk); };
    };
    const auto exact = [&want, &found](const std::string& label) {
        if (PerfRows::Wanted(label) && found != want && found.rfind("failed", 0) != 0)
            PerfRows::Miss(label, "found " + found + ", not " + want);
    };
    // Off the clock: each run starts with an empty log of the reads that touch a bad sector, and
    // their count is taken after it.
    const auto drop = [&disk] {
        disk.DropCaches();
        disk.device->ForgetBadReads();
    };
    std::vector<size_t> ours, theirs;
    const auto count = [&disk](std::vector<size_t>& counts) {
        return [&disk, &counts](const std::string& result) {
            counts.push_back(disk.device->BadReads());
            return result;
        };
    };
    const auto side = [&](const std::string& name, std::function<std::string()> run, std::vector<size_t>& counts) {
        counts.clear();
        return PerfRows::Side{name, std::move(run), drop, count(counts)};
    };
    const auto scan = [&] { return side("Dravik scan for read errors", keep(Scan), ours); };
    PerfRows::Row(scanRow, scan(),
                  side(ddrescue, [&disk] { return Ddrescue(disk, disk.dir / "ddrescue-scan.img"); }, theirs),
                  goal);
    exact(scanRow);
    PrintReadCounts(scanRow, "Dravik", ours, "ddrescue", theirs, true);
    if (withBadblocks) {
        PerfRows::Row(badblocksRow, scan(), side("badblocks -b 512 -sv", [&disk] { return Badblocks(disk); }, theirs), 0.5,
                      false);
        exact(badblocksRow);
        PrintReadCounts(badblocksRow, "Dravik", ours, "badblocks", theirs, false);
    }
    PerfRows::Row(copyRow, side("Dravik Write Blocks to File", keep(Copy), ours),
                  side(ddrescue, [&disk] { return Ddrescue(disk, disk.RescueFile()); }, theirs), goal);
    exact(copyRow);
    PrintReadCounts(copyRow, "Dravik", ours, "ddrescue", theirs, true);
    if (PerfRows::Wanted(copyRow))
        if (const std::string differ = SameBytes(disk); !differ.empty())
            PerfRows::Miss(copyRow, differ);
}

} // namespace

int main(int argc, char** argv)
{
    // The progress windows are drawn as on a screen, without one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's debug log goes to standard error too, a line for each unreadable block: here
    // into a file of its own, not into the table.
    const std::filesystem::path log = std::filesystem::temp_directory_path() / "bench_FailingDisk.stderr";
    if (std::freopen(log.c_str(), "w", stderr))
        std::printf("Failing disks: standard error goes to %s\n", log.c_str());
    QApplication app(argc, argv);
    // The disks window the commands are chosen in stays open: the closing of a run's progress
    // window does not end the program.
    QWidget disksWindow;
    disksWindow.show();
    PerfRows::ParseArguments(argc, argv);
    if (const std::string why = BadSectorDevice::Unavailable(); !why.empty()) {
        std::printf("Failing disk: cannot run here: %s\n", why.c_str());
        PerfRows::Miss("Failing disk", why);
        return PerfRows::ExitCode();
    }
    BlockIteratorTask::SetProgressWindowMaker(&BlockCommands::OpenProgressWindow);
    // The note with the count of read errors that ends a run is dismissed at once, as a user
    // sitting by would: the run has ended when it shows.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    Rows(&FewErrors, 2.0, true);
    Rows(&ErrorsInMostChunks, 2.0, true);
    // Where every read that touches a bad sector takes time, that is what a scan or a copy costs:
    // no slower than ddrescue. (badblocks reads through the cache, which tries every page of a
    // failed readahead window again: far too slow to wait for there.)
    Rows(&SlowErrors, 1.0, false);
    // A partition is read as its disk is: against ddrescue over the partition's range.
    Rows(&SlowErrors, 1.0, false, int64_t(1) << 20);
    return PerfRows::ExitCode();
}

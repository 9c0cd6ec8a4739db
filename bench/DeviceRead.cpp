// A healthy disk read cold from the device, the commonest job on a disk: a loop device over a 1 GiB
// file of random data, with nothing of it cached before every run of either side. Write Blocks to
// File (behind its progress window) against `dd bs=1M iflag=direct` writing the same file, and the
// scan for read errors as Disk > Scan... runs it against `badblocks -b 4096` (read-only, past the
// cache), the two taking turns: first in direct-I/O mode (the device hands its requests on to the
// file as a disk takes queued commands), the copy once more on a machine made busy, and then in
// the mode losetup gives by default (the device reads the file through the system's cache, which
// reads ahead of a sequential reader). Each row prints the read requests that the device
// completed in each run of both sides.
//   bench_DeviceRead [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "LoopDevice.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/scan/FileLogger.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/ScanCommand.h"

#include "BusyMachine.h"
#include "DeviceContainer.h"
#include "PerfRows.h"
#include "TaskRun.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <linux/loop.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kDiskBytes = int64_t(1) << 30;
constexpr int32_t kBlockSize = 512;
const std::string kNoErrors = "no read errors";

struct Device {
    TestSupport::TempDir dir;
    std::unique_ptr<TestSupport::LoopDevice> loop;
    std::string whyNot;

    Device()
    {
        const auto image = dir / "disk.img";
        {
            std::ofstream out(image, std::ios::binary);
            std::mt19937_64 random(90);
            std::vector<uint64_t> chunk(size_t(1) << 17);
            for (int64_t done = 0; done < kDiskBytes; done += int64_t(chunk.size() * 8)) {
                for (uint64_t& word : chunk)
                    word = random();
                out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
            }
        }
        ::sync();
        loop = std::make_unique<TestSupport::LoopDevice>(image);
        if (loop->Node().empty()) {
            whyNot = "no loop device: " + loop->Why();
            return;
        }
        if (!SetDirect(true))
            whyNot = "the loop device cannot be put in direct-I/O mode";
    }

    // Puts the device in direct-I/O mode or in the default one; false when it refused.
    bool SetDirect(bool direct) const
    {
        const int fd = ::open(Node().c_str(), O_RDONLY | O_CLOEXEC);
        const bool set = fd >= 0 && ::ioctl(fd, LOOP_SET_DIRECT_IO, direct ? 1UL : 0UL) == 0;
        if (fd >= 0)
            ::close(fd);
        return set;
    }

    const std::string& Node() const { return loop->Node(); }
    std::filesystem::path Image() const { return dir / "disk.img"; }
    std::filesystem::path CopyFile() const { return dir / "copy.img"; }

    // Nothing of the device or its file stays cached, and the copy of the run before is gone with
    // its pages written: the next reader reads the medium.
    void DropCaches() const
    {
        std::error_code ignored;
        std::filesystem::remove(CopyFile(), ignored);
        ::sync();
        const int fd = ::open(Node().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, BLKFLSBUF, 0);
            ::close(fd);
        }
        const int file = ::open(Image().c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
            ::close(file);
        }
    }

    // Read requests the device has completed so far (the first field of its statistics).
    long long ReadsCompleted() const
    {
        std::ifstream stat("/sys/block/" + loop->Name() + "/stat");
        long long reads = -1;
        stat >> reads;
        return reads;
    }
};

std::shared_ptr<Container> Source(const Device& device, std::string& failure)
{
    return DeviceContainer::Open(device.Node(), kBlockSize, failure);
}

// Write Blocks to File of the whole disk, as the command starts it once the file is made.
std::string Copy(const Device& device)
{
    std::string failure;
    const auto source = Source(device, failure);
    if (!source)
        return failure;
    std::string error;
    const auto dest = BlockOperations::CreateOutputFile(device.CopyFile(), kBlockSize, *source, {}, error);
    if (!dest)
        return "failed: " + error;
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 0, nullptr,
                                                    false, true);
    task->Start();
    const bool ended = TaskRun::ToEnd(task);
    dest->BaseDisk()->Close();
    source->BaseDisk()->Close();
    if (!ended)
        return "failed: the copy did not finish";
    return task->ErrorCount() == 0 ? kNoErrors : std::to_string(task->ErrorCount()) + " read errors";
}

std::string Dd(const Device& device)
{
    const Seams::CommandResult r = Seams::RunCommand({"dd", "if=" + device.Node(), "of=" + device.CopyFile().string(),
                                                      "bs=1M", "iflag=direct", "status=none"});
    return r.exitCode == 0 ? kNoErrors : "failed: dd: " + r.errorOutput;
}

// The copy holds the disk's bytes (off the clock).
std::string SameBytes(const Device& device, const std::string& result)
{
    if (result != kNoErrors)
        return result;
    return TestSupport::ReadFile(device.CopyFile()) == TestSupport::ReadFile(device.Image())
               ? result
               : "the copy differs from the disk";
}

// The scan for read errors of the whole disk, as the scan dialog's OK starts it: its reporter
// writing the log into the disk's folder, behind its progress window.
std::string Scan(const Device& device)
{
    std::string failure;
    const auto source = Source(device, failure);
    if (!source)
        return failure;
    auto logger = std::make_shared<FileLogger>(device.dir.Path(), ScanOptions::LogReplace,
                                               "Scan " + source->LocalShortName(), ".txt");
    const auto task = ScanCommand::StartReportingScan(source, IntRange(0, source->BlockCount()), 0, false, logger);
    const bool ended = TaskRun::ToEnd(task);
    source->BaseDisk()->Close();
    if (!ended)
        return "failed: the scan did not finish";
    return task->ErrorCount() == 0 ? kNoErrors : std::to_string(task->ErrorCount()) + " read errors";
}

// badblocks lists the blocks it could not read on its output.
std::string Badblocks(const Device& device)
{
    const Seams::CommandResult r = Seams::RunCommand({"badblocks", "-b", "4096", device.Node()});
    if (r.exitCode != 0)
        return "failed: badblocks: " + r.errorOutput;
    return r.output.empty() ? kNoErrors : "badblocks listed " + r.output;
}

// The device's read requests in each run of a row's two sides, printed under the row.
void PrintReadCounts(const std::string& label, const std::string& ours, std::vector<long long> a,
                     const std::string& other, std::vector<long long> b)
{
    if (!PerfRows::Wanted(label) || a.empty() || b.empty())
        return;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const auto range = [](const std::vector<long long>& v) {
        return std::to_string(v.front()) + (v.back() != v.front() ? " to " + std::to_string(v.back()) : "");
    };
    std::printf("  read requests the device completed: %s %s, %s %s\n", ours.c_str(), range(a).c_str(), other.c_str(),
                range(b).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The disks window the commands are chosen in stays open: the closing of a run's progress
    // window does not end the program.
    QWidget disksWindow;
    disksWindow.show();
    PerfRows::ParseArguments(argc, argv);
    const std::string copyRow = "Write Blocks to File of a 1 GiB loop device read cold (direct-I/O mode) against dd "
                                "bs=1M iflag=direct";
    const std::string scanRow = "Scan of a 1 GiB loop device read cold (direct-I/O mode) for read errors (Disk > "
                                "Scan...) against badblocks -b 4096";
    const std::string busy = ", on a machine made busy (three spinning processes per processor)";
    const std::string copyRowDefault = "Write Blocks to File of a 1 GiB loop device read cold (default mode, reading "
                                       "its file through the cache) against dd bs=1M iflag=direct";
    const std::string scanRowDefault = "Scan of a 1 GiB loop device read cold (default mode, reading its file through "
                                       "the cache) for read errors (Disk > Scan...) against badblocks -b 4096";
    const std::vector<std::string> rows = {copyRow, scanRow, copyRow + busy, copyRowDefault, scanRowDefault};
    if (std::none_of(rows.begin(), rows.end(), PerfRows::Wanted))
        return PerfRows::ExitCode();
    if (const std::string why = TestSupport::LoopDevice::Unavailable(); !why.empty()) {
        PerfRows::Miss("Device read", why);
        return PerfRows::ExitCode();
    }
    BlockIteratorTask::SetProgressWindowMaker(&BlockCommands::OpenProgressWindow);
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    const Device device;
    if (!device.whyNot.empty()) {
        PerfRows::Miss("Device read", device.whyNot);
        return PerfRows::ExitCode();
    }
    std::vector<long long> ours, theirs;
    long long before = 0;
    const auto side = [&](const std::string& name, std::function<std::string()> run, std::vector<long long>& counts,
                          bool copies) {
        counts.clear();
        return PerfRows::Side{name, std::move(run),
                              [&] {
                                  device.DropCaches();
                                  before = device.ReadsCompleted();
                              },
                              [&, copies](const std::string& result) {
                                  counts.push_back(device.ReadsCompleted() - before);
                                  return copies ? SameBytes(device, result) : result;
                              }};
    };
    const auto copySides = [&] {
        return std::make_pair(side("Dravik Write Blocks to File", [&] { return Copy(device); }, ours, true),
                              side("dd bs=1M iflag=direct", [&] { return Dd(device); }, theirs, true));
    };
    const auto scanSides = [&] {
        return std::make_pair(side("Dravik scan for read errors", [&] { return Scan(device); }, ours, false),
                              side("badblocks -b 4096", [&] { return Badblocks(device); }, theirs, false));
    };
    const auto row = [&](const std::string& label, const std::pair<PerfRows::Side, PerfRows::Side>& sides,
                         const std::string& other) {
        PerfRows::Row(label, sides.first, sides.second, 1.0);
        PrintReadCounts(label, "Dravik", ours, other, theirs);
    };
    row(copyRow, copySides(), "dd");
    row(scanRow, scanSides(), "badblocks");
    if (PerfRows::Wanted(copyRow + busy)) {
        BusyMachine spinning;
        const auto sides = copySides();
        PerfRows::BusyRow(copyRow + busy, sides.first, sides.second, 1.5);
        PrintReadCounts(copyRow + busy, "Dravik", ours, "dd", theirs);
    }
    if (PerfRows::Wanted(copyRowDefault) || PerfRows::Wanted(scanRowDefault)) {
        if (!device.SetDirect(false)) {
            PerfRows::Miss("Device read (default mode)", "the loop device cannot leave direct-I/O mode");
            return PerfRows::ExitCode();
        }
        row(copyRowDefault, copySides(), "dd");
        row(scanRowDefault, scanSides(), "badblocks");
    }
    return PerfRows::ExitCode();
}

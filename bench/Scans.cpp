// Disk scans over a 2 GiB image in the page cache, set up as Disk > Scan... runs them, each against
// the standard tool reading the same image buffered, the two taking turns: the scan for read errors
// (which has the system read the blocks without copying them) against `dd of=/dev/null bs=1M` and
// against `badblocks -B -b 4096 -c 256` (read-only, buffered), the scan for empty ranges (which
// reads every byte and tests it for zeros) against the same dd.
//   bench_Scans [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"

#include "PerfRows.h"
#include "TaskRun.h"

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;
const std::string kNoErrors = "no read errors";

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-scans-" + std::to_string(getpid()));
}

// 2 GiB in which every fourth MiB is zeros (so the empty-range scan has runs to log), made once
// and read once so that it sits in the page cache.
std::filesystem::path Image()
{
    std::filesystem::path path = Folder() / "disk.img";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string used(size_t(1) << 20, 'u');
        for (size_t i = 0; i < used.size(); i += 61)
            used[i] = char(i);
        const std::string zeros(used.size(), '\0');
        for (int64_t mib = 0; mib * int64_t(used.size()) < kImageBytes; ++mib) {
            const std::string& chunk = mib % 4 == 3 ? zeros : used;
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        out.close();
        Seams::RunCommand({"dd", "if=" + path.string(), "of=/dev/null", "bs=1M", "status=none"});
    }
    return path;
}

// A whole scan of the image with the reporter, run to its end in the event loop.
std::string Scan(bool reportEmpty)
{
    auto disk = std::make_shared<LocalFile>(Image(), false, kBlockSize);
    if (!disk->Open())
        return "failed: the image does not open";
    auto container = std::make_shared<Container>(disk, kBlockSize);
    auto logger = std::make_shared<FileLogger>(Folder() / "log.txt", true);
    auto task = std::make_shared<BlockIteratorTask>(container, IntRange(0, container->BlockCount()), nullptr, nullptr, 0,
                                                    std::make_shared<BlockScanReporter>(*container, logger, reportEmpty),
                                                    false, true);
    task->Start();
    if (!TaskRun::ToEnd(task))
        return "failed: the scan did not finish";
    return task->ErrorCount() == 0 ? kNoErrors : std::to_string(task->ErrorCount()) + " read errors";
}

std::string Dd()
{
    const Seams::CommandResult r =
        Seams::RunCommand({"dd", "if=" + Image().string(), "of=/dev/null", "bs=1M", "status=none"});
    return r.exitCode == 0 ? kNoErrors : "failed: dd";
}

// badblocks lists the blocks it could not read on its output.
std::string Badblocks()
{
    const Seams::CommandResult r =
        Seams::RunCommand({"badblocks", "-B", "-b", "4096", "-c", "256", Image().string()});
    if (r.exitCode != 0)
        return "failed: badblocks";
    return r.output.empty() ? kNoErrors : "badblocks listed " + r.output;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    Image();
    // badblocks puts the image on stable storage first (fsync), inside its timed part: every run
    // starts with nothing of the image, the scan's log or the set-up waiting to be written, or the
    // first run of badblocks pays for writing the image made here.
    auto flush = [] { ::sync(); };
    const PerfRows::Side readErrors{"Dravik scan for read errors", [] { return Scan(false); }, flush};
    const PerfRows::Side dd{"dd of=/dev/null bs=1M", Dd, flush};
    PerfRows::Row("Scan 2 GiB in the page cache for read errors (Disk > Scan...) against dd", readErrors, dd, 0.6);
    PerfRows::Row("The same scan against badblocks -B (buffered reads)", readErrors,
                  {"badblocks -B -b 4096 -c 256", Badblocks, flush}, 0.6);
    PerfRows::Row("Scan 2 GiB for empty ranges against dd",
                  {"Dravik scan for empty ranges", [] { return Scan(true); }, flush}, dd, 1.0);
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}

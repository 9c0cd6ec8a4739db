// The long block operations on 2 GiB images in the page cache, set up as the Disk menu runs them,
// each against the standard tool, the two taking turns: copy against `dd bs=1M conv=notrunc`,
// erase against `dd if=/dev/zero conv=notrunc`, blocks to a new file against `dd bs=1M`, and the
// backup of the used blocks of a 2 GiB FAT32 volume against `partclone.fat -c -a0` (no checksums,
// as the backup has none), and the restore of that backup onto an image against dd writing the
// same blocks there (one dd of 1 MiB writes for every run of used blocks). Copy and erase run once more on a machine made busy on purpose (three
// spinning processes per processor): every hand-off between the iterator's fiber and its transfer
// worker waits for a processor there, and the rows hold the operations to 1.5x of dd even so.
//   bench_BlockOperations [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "core/ProgressReports.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "model/GlobalsDisks.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/UsedBlocksBackup.h"
#include "journal/JournalFile.h"

#include "BusyMachine.h"
#include "PerfRows.h"
#include "TaskRun.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;
// Files put on the FAT32 volume.
constexpr int kFatFiles = 12;
constexpr int64_t kFatFileBytes = int64_t(64) << 20;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-blockops-" + std::to_string(getpid()));
}

// A file of kImageBytes, made once.
std::filesystem::path File(const char* name, char fill)
{
    std::filesystem::path path = Folder() / name;
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(1) << 20, fill);
        for (int64_t done = 0; done < kImageBytes; done += int64_t(chunk.size())) {
            for (size_t i = 0; i < chunk.size(); i += 61)
                chunk[i] = char(i + size_t(done >> 20));
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
    }
    return path;
}

std::filesystem::path Source()
{
    return File("a.img", 'a');
}

std::filesystem::path Destination()
{
    return File("b.img", 'b');
}

// 4 KiB at 512 places spread over the file, folded into one number: the check that a copy has the
// source's bytes, or an erase only zeros.
uint64_t Sample(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    const int64_t size = int64_t(std::filesystem::file_size(file));
    std::vector<uint8_t> piece(4096);
    uint64_t sum = uint64_t(size);
    for (int i = 0; i < 512; ++i) {
        const int64_t at = (size - int64_t(piece.size())) / 511 * i;
        if (::pread(fd, piece.data(), piece.size(), at) != ssize_t(piece.size()))
            sum = sum * 31 + 1;
        for (uint8_t b : piece)
            sum = sum * 31 + b;
    }
    ::close(fd);
    return sum;
}

std::string SameAsSource(const std::filesystem::path& copy)
{
    return Sample(copy) == Sample(Source()) ? "the copy has the source's bytes" : "the copy differs from the source";
}

std::string AllZeros(const std::filesystem::path& file)
{
    static const uint64_t zeros = [] {
        const std::filesystem::path path = Folder() / "zeros.img";
        { std::ofstream(path, std::ios::binary); }
        std::filesystem::resize_file(path, uint64_t(kImageBytes));
        const uint64_t sum = Sample(path);
        std::filesystem::remove(path);
        return sum;
    }();
    return Sample(file) == zeros ? "zeros" : "not only zeros";
}

// An image opened as a disk window opens it: read-only, as a container of 512-byte blocks.
std::shared_ptr<Container> Image(const std::filesystem::path& file)
{
    auto disk = std::make_shared<LocalFile>(file, false, kBlockSize);
    if (!disk->Open())
        return nullptr;
    return std::make_shared<Container>(disk, kBlockSize);
}

// Runs the task to its end in the event loop, as the program does, and closes the images: the
// next run opens them again.
bool RunToEnd(const std::shared_ptr<BlockIteratorTask>& task, const std::vector<std::shared_ptr<Container>>& images)
{
    const bool ended = TaskRun::ToEnd(task);
    for (const auto& c : images)
        if (c)
            c->BaseDisk()->Close();
    return ended;
}

// Disk > Copy Blocks to...: the destination made writable as the command does (asking first),
// then the copy started.
std::string Copy()
{
    auto source = Image(Source());
    auto destination = Image(Destination());
    if (!source || !destination || !Globals::ManageEnableWriting(*destination->BaseDisk(), true, nullptr))
        return "failed: the images do not open for the copy";
    const std::shared_ptr<Container> fitted = BlockOperations::FitSource(source, *destination);
    if (!BlockOperations::CopyProblem(*fitted, *destination).empty())
        return "failed: " + BlockOperations::CopyProblem(*fitted, *destination);
    if (!RunToEnd(BlockOperations::StartCopy(fitted, destination), {source, destination}))
        return "failed: the copy did not finish";
    return SameAsSource(Destination());
}

// Disk > Erase Blocks...: offered for a disk made writable (Disk > Make Writable, which does not
// ask), then started; the iterator's "Really Erase?" is answered yes.
std::string Erase()
{
    auto target = Image(Destination());
    if (!target || !Globals::ManageEnableWriting(*target->BaseDisk(), false, nullptr))
        return "failed: the image is not made writable";
    if (!RunToEnd(BlockOperations::StartErase(target), {target}))
        return "failed: the erase did not finish";
    return AllZeros(Destination());
}

// Disk > Write Blocks to File...
std::string BlocksToFile()
{
    auto source = Image(Source());
    std::string error;
    auto out = source ? BlockOperations::CreateOutputFile(Folder() / "dump.dimg", kBlockSize, *source, {}, error) : nullptr;
    if (!out)
        return "failed: " + error;
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), out, nullptr, 0, nullptr,
                                                    false, true);
    task->Start();
    if (!RunToEnd(task, {source, out}))
        return "failed: the dump did not finish";
    return SameAsSource(Folder() / "dump.dimg");
}

std::string Dd(std::vector<std::string> argv, const std::filesystem::path& result, bool zeros)
{
    argv.insert(argv.begin(), "dd");
    argv.push_back("status=none");
    if (Seams::RunCommand(argv).exitCode != 0)
        return "failed: dd";
    return zeros ? AllZeros(result) : SameAsSource(result);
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
    auto run = [](const std::vector<std::string>& argv) { return Seams::RunCommand(argv).exitCode == 0; };
    if (!run({"mkfs.fat", "-F", "32", "-s", "8", "-C", path.string(), std::to_string(kImageBytes / 1024)}))
        return {};
    for (int i = 0; i < kFatFiles; ++i)
        if (!run({"mcopy", "-i", path.string(), data.string(), "::/file" + std::to_string(i) + ".bin"}))
            return {};
    std::filesystem::remove(data);
    return path;
}

// The progress window's part that the backup talks to: it stores the numbers (the window redraws
// from a timer of its own) and never stops the work.
class Reports : public ProgressReports {
public:
    bool IsClosing() override { return finished; }
    bool SetProgress(double, double done, int32_t, int64_t, bool last, const std::string&, bool) override
    {
        ++reports;
        blocksDone = done;
        finished = finished || last;
        return !finished;
    }
    bool WasStopped() override { return false; }
    int64_t reports = 0;
    double blocksDone = 0;
    bool finished = false;
};

// Disk > Backup Used Blocks..., as the menu runs it: on a cooperative thread with progress reports,
// the disk's transfers handed off the fiber, the event loop running meanwhile.
std::string Backup(const std::filesystem::path& volume, const std::filesystem::path& out)
{
    auto source = Image(volume);
    if (!source)
        return "failed: the volume does not open";
    Reports reports;
    UsedBlocksBackup::Outcome outcome;
    QEventLoop loop;
    Thread worker([&] {
        {
            BlockingCall::Scope offMainThread([&reports] { return reports.WasStopped(); });
            outcome = UsedBlocksBackup::Backup(source, out, &reports);
        }
        reports.SetProgress(0, 0, 0, 0, true, "", false);
        loop.quit();
    });
    worker.Run();
    loop.exec();
    Thread::RunUntilIdle(1000);
    source->BaseDisk()->Close();
    if (outcome.Failed())
        return "failed: " + outcome.message;
    return reports.reports > 1 ? "backup made" : "failed: the backup reported no progress";
}

// Disk > Restore from Backup..., as the menu runs it: the backup checked entry by entry off the
// main thread, then written back onto the image, on a cooperative thread with progress reports.
std::string Restore(const std::filesystem::path& backup, const std::filesystem::path& target)
{
    auto disk = std::make_shared<LocalFile>(target, false, kBlockSize);
    if (!disk->Open())
        return "failed: the target does not open";
    auto container = std::make_shared<Container>(disk, kBlockSize);
    Reports reports;
    UsedBlocksBackup::Outcome outcome;
    QEventLoop loop;
    Thread worker([&] {
        // The backup's file and the image are reached on workers, the blocks' writes too.
        BlockingCall::Scope offMainThread([&reports] { return reports.WasStopped(); });
        std::shared_ptr<JournalFile> journal = UsedBlocksBackup::PrepareRestore(container, backup, outcome, &reports);
        if (journal) {
            outcome = UsedBlocksBackup::WriteRestore(*journal, &reports, kBlockSize);
            journal->Close();
        } else if (!outcome.Failed()) {
            outcome.message = "the restore was declined";
        }
        reports.SetProgress(0, 0, 0, 0, true, "", false);
        loop.quit();
    });
    worker.Run();
    loop.exec();
    Thread::RunUntilIdle(1000);
    disk->Close();
    return outcome.Failed() ? "failed: " + outcome.message + " " + outcome.explanation : "restored";
}

// The runs of used blocks of the volume (block 0 and the volume's own), read once.
const std::vector<IntRange>& UsedRuns(const std::filesystem::path& volume)
{
    static const std::vector<IntRange> runs = [&volume] {
        std::vector<IntRange> list;
        auto source = Image(volume);
        ExtentsCollection used;
        if (source && !UsedBlocksBackup::CollectUsedBlocks(source, used).Failed())
            for (int32_t i = 1; i <= used.Count(); ++i)
                list.push_back(used.ExtentAtIdx(i));
        if (source)
            source->BaseDisk()->Close();
        return list;
    }();
    return runs;
}

// The same blocks written there by dd, one dd per run of used blocks.
std::string DdUsedBlocks(const std::filesystem::path& volume, const std::filesystem::path& target)
{
    for (const IntRange& run : UsedRuns(volume)) {
        const std::string at = std::to_string(run.Offset() * kBlockSize);
        if (Seams::RunCommand({"dd", "if=" + volume.string(), "of=" + target.string(), "bs=1M", "skip=" + at,
                               "seek=" + at, "count=" + std::to_string(run.Length() * kBlockSize),
                               "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "conv=notrunc", "status=none"})
                .exitCode != 0)
            return "failed: dd";
    }
    return "restored";
}

// Whether the target holds the volume's bytes in its used blocks: every 64th block of each run and
// each run's last compared.
std::string UsedBlocksOf(const std::filesystem::path& volume, const std::filesystem::path& target)
{
    std::ifstream a(volume, std::ios::binary), b(target, std::ios::binary);
    std::string x(kBlockSize, '\0'), y(kBlockSize, '\0');
    const auto same = [&](int64_t block) {
        a.seekg(block * kBlockSize);
        b.seekg(block * kBlockSize);
        a.read(x.data(), kBlockSize);
        b.read(y.data(), kBlockSize);
        return a && b && x == y;
    };
    for (const IntRange& run : UsedRuns(volume)) {
        for (int64_t block = run.Offset(); block < run.EndOffset(); block += 64)
            if (!same(block))
                return "the target differs from the volume at block " + std::to_string(block);
        if (!same(run.EndOffset() - 1))
            return "the target differs from the volume at block " + std::to_string(run.EndOffset() - 1);
    }
    return "the volume's used blocks";
}

std::string Partclone(const std::filesystem::path& volume, const std::filesystem::path& out)
{
    const int code = Seams::RunCommand({"partclone.fat", "-c", "-a0", "-q", "-s", volume.string(), "-O", out.string(),
                                        "-L", (Folder() / "partclone.log").string()})
                         .exitCode;
    return code == 0 ? "backup made" : "failed: partclone.fat";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    // The journals that writing to the images claims go to the scratch folder; every question
    // (writing enabled, "Really Erase?") is answered yes.
    std::filesystem::create_directories(Folder());
    Seams::SetDesktopFolder(Folder().string());
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    Source();
    Destination();
    // A run must not pay for the writes of the one before it or of the set-up.
    auto flush = [] { ::sync(); };
    const PerfRows::Side copy{"Dravik copy", Copy, flush};
    const PerfRows::Side ddCopy{"dd bs=1M conv=notrunc",
                                [] {
                                    return Dd({"if=" + Source().string(), "of=" + Destination().string(), "bs=1M",
                                               "conv=notrunc"},
                                              Destination(), false);
                                },
                                flush};
    const PerfRows::Side erase{"Dravik erase", Erase, flush};
    const PerfRows::Side ddErase{"dd if=/dev/zero bs=1M conv=notrunc",
                                 [] {
                                     return Dd({"if=/dev/zero", "of=" + Destination().string(), "bs=1M",
                                                "count=" + std::to_string(kImageBytes >> 20), "conv=notrunc"},
                                               Destination(), true);
                                 },
                                 flush};
    const std::string copyRow = "Copy 2 GiB between image files in the page cache (Disk > Copy Blocks to...)";
    const std::string eraseRow = "Erase 2 GiB of an image file (Disk > Erase Blocks...)";
    PerfRows::Row(copyRow, copy, ddCopy, 1.1);
    PerfRows::Row(eraseRow, erase, ddErase, 1.1);
    const std::string busy = ", on a machine made busy (three spinning processes per processor)";
    if (PerfRows::Wanted(copyRow + busy) || PerfRows::Wanted(eraseRow + busy)) {
        BusyMachine spinning;
        PerfRows::BusyRow(copyRow + busy, copy, ddCopy, 1.5);
        PerfRows::BusyRow(eraseRow + busy, erase, ddErase, 1.5);
    }
    // A new file: the one the last run wrote is removed off the clock (removing 2 GiB of a file
    // takes longer than writing it here, and neither side's work is to remove it). Flushed first
    // and removed last, so that the run writes into the memory the removal has just freed: memory
    // left free for a few seconds may be handed back to a virtual machine's host, and touching it
    // again then costs more than the copy (the same 2 GiB dd took 0.28 s right after a removal and
    // 1.06 s three seconds after it here).
    const auto newFile = [](const std::string& name) {
        return [name] {
            ::sync();
            std::filesystem::remove(Folder() / name);
        };
    };
    // Where each run leaves 2 GiB unwritten, flushing the other side's file first takes that long:
    // both sides' files are removed before the flush (each run's file has been checked by then),
    // so that the other side's is dropped instead of written out.
    const auto bothNew = [] {
        for (const char* name : {"dump.dimg", "dd.dimg"})
            std::filesystem::remove(Folder() / name);
        ::sync();
    };
    PerfRows::Row("2 GiB of blocks to a new file (Disk > Write Blocks to File...)",
                  {"Dravik blocks to file", BlocksToFile, bothNew},
                  {"dd bs=1M",
                   [] {
                       return Dd({"if=" + Source().string(), "of=" + (Folder() / "dd.dimg").string(), "bs=1M"},
                                 Folder() / "dd.dimg", false);
                   },
                   bothNew},
                  0.8);
    const std::string backupRow = "Backup of the used blocks of a 2 GiB FAT32 volume with " +
                                  std::to_string(kFatFiles * (kFatFileBytes >> 20)) +
                                  " MiB of files (Disk > Backup Used Blocks...: each used block read and appended as "
                                  "a journal entry to a new file, handed to the system to be written out every 16 MiB "
                                  "and synced at its end) against partclone.fat -c -a0 writing its image of the same "
                                  "volume to a new file (no checksums)";
    if (PerfRows::Wanted(backupRow)) {
        const std::filesystem::path volume = FatVolume();
        if (volume.empty()) {
            PerfRows::Miss(backupRow, "no FAT32 volume (mkfs.fat, mcopy)");
        } else {
            const std::filesystem::path ours = Folder() / "fat32.dbak", theirs = Folder() / "fat32.pcl";
            // Each side writes a new file, as into a new file above: partclone removed its last
            // output on the clock and wrote into the memory just freed, while the backup, which
            // replaces its file only when complete, wrote into memory that had been free for a while.
            PerfRows::Row(backupRow, {"Dravik backup", [&] { return Backup(volume, ours); }, newFile("fat32.dbak")},
                          {"partclone.fat -c -a0", [&] { return Partclone(volume, theirs); }, newFile("fat32.pcl")},
                          0.5);
            if (std::filesystem::exists(ours) && std::filesystem::exists(theirs))
                std::printf("  the backup file is %.2fx the size of partclone's image\n",
                            double(std::filesystem::file_size(ours)) / double(std::filesystem::file_size(theirs)));
        }
    }
    const std::string restoreRow =
        "Restore of that backup onto a 2 GiB image (Disk > Restore from Backup...: the backup checked in one pass over "
        "its entries, then read again and its blocks written back, neighbouring ones in writes of up to 1 MiB) against "
        "dd writing the same blocks there from the volume (one dd of 1 MiB writes per run of used blocks); the "
        "target's blocks compared with the volume's after each run, off the clock";
    if (PerfRows::Wanted(restoreRow)) {
        const std::filesystem::path volume = FatVolume();
        const std::filesystem::path backup = Folder() / "restore.dbak", target = Destination();
        const std::string made = volume.empty() ? "no FAT32 volume (mkfs.fat, mcopy)" : Backup(volume, backup);
        if (made != "backup made") {
            PerfRows::Miss(restoreRow, made);
        } else {
            const auto check = [&](const std::string& done) {
                return done == "restored" ? UsedBlocksOf(volume, target) : done;
            };
            PerfRows::Row(restoreRow, {"Dravik restore", [&] { return Restore(backup, target); }, flush, check},
                          {"dd of the used runs", [&] { return DdUsedBlocks(volume, target); }, flush, check}, 1.5);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}

// A script scan of a 2 GiB image in the page cache, running a one-line script for every block,
// against the same scan (same range, same chunks) without a script, the two taking turns.
//   bench_ScanScript [--runs N]
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/FileLogger.h"
#include "operations/scanscript/BlockScanScriptRunner.h"

#include "PerfRows.h"

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int32_t kBlockSize = 512;
constexpr int32_t kChunkBytes = 256 * kBlockSize;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-scanscript-" + std::to_string(getpid()));
}

// The image, made once (and so in the page cache), its bytes not all zero.
std::shared_ptr<Container> Image()
{
    const std::filesystem::path path = Folder() / "disk.img";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(1) << 20, '\0');
        for (size_t i = 0; i < chunk.size(); i += 61)
            chunk[i] = char(i);
        for (int64_t done = 0; done < kImageBytes; done += int64_t(chunk.size()))
            out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    auto disk = std::make_shared<LocalFile>(path, false, kBlockSize);
    return disk->Open() ? std::make_shared<Container>(disk, kBlockSize) : nullptr;
}

std::string Scan(const std::shared_ptr<Container>& image, std::shared_ptr<BlockIteratorProcessing> processor)
{
    auto task = std::make_shared<BlockIteratorTask>(image, IntRange(0, image->BlockCount()), nullptr, nullptr,
                                                    kChunkBytes, std::move(processor), true, true);
    task->Start();
    Thread::RunUntilIdle(3600000);
    return task->HasFinished() && !task->WasStopped() ? "scanned" : "failed: the scan did not finish";
}

std::string ScanWithScript(const std::shared_ptr<Container>& image)
{
    auto logger = std::make_shared<FileLogger>(Folder(), ScanOptions::LogAppend, "Scan bench", ".txt");
    auto runner = std::make_shared<BlockScanScriptRunner>(image, logger, nullptr);
    std::string error;
    if (!runner->SetScript("If Not IsFinishingCall() Then n = Data_uint8(0)", error))
        return "failed: " + error;
    return Scan(image, runner);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    // Made (and so in the page cache) before anything is timed.
    const auto image = Image();
    if (!image) {
        PerfRows::Miss("Script scan", "the image does not open");
    } else {
        auto flush = [] { ::sync(); };
        PerfRows::Row("Scan of 2 GiB running a one-line script per block against the same scan without one",
                      {"Dravik scan with script", [&] { return ScanWithScript(image); }, flush},
                      {"Dravik scan without script", [&] { return Scan(image, nullptr); }, flush}, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}

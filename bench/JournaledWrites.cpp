// Writing 1 GiB to an image file in 1 MiB runs of blocks through a container, journaled (old
// contents read and put on stable storage first) against the same writes unjournaled, the two
// taking turns.
//   bench_JournaledWrites [--runs N]
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"

#include "PerfRows.h"

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(1) << 30;
constexpr int64_t kChunkBytes = 1 << 20;
constexpr int32_t kBlockSize = 512;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()));
}

// An image with real bytes (no holes), made once for both runs.
std::filesystem::path Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path path = Folder() / "images" / "bench.img";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(kChunkBytes), '\xA5');
        for (int64_t done = 0; done < kImageBytes; done += kChunkBytes)
            out.write(chunk.data(), std::streamsize(chunk.size()));
        return path;
    }();
    return image;
}

// A fresh desktop folder (the journal's home) and the image made writable, off the clock.
std::shared_ptr<Container> Prepare()
{
    const std::filesystem::path folder = Folder() / "desktop";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Seams::SetDesktopFolder(folder.string());
    ::sync();
    auto disk = std::make_shared<LocalFile>(Image(), false, kBlockSize);
    if (!disk->Open() || !disk->EnableWriting())
        return nullptr;
    return std::make_shared<Container>(disk, kBlockSize);
}

std::string WriteImage(const std::shared_ptr<Container>& container, bool journaled)
{
    if (!container)
        return "failed: the image cannot be made writable";
    MemoryBlock chunk{size_t(kChunkBytes)};
    chunk.Fill(0x5A);
    for (int64_t block = 0; block < kImageBytes / kBlockSize; block += kChunkBytes / kBlockSize) {
        const bool ok = journaled ? container->WriteBlocks(block, chunk) : container->WriteBlocksUnjournaled(block, chunk);
        if (!ok)
            return "failed: " + container->LastErrorMsg();
    }
    container->BaseDisk()->Close();
    return "1 GiB written";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    Image();
    // Any question (the journal's) means the set-up is wrong: it is answered and the row fails.
    std::string asked;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        asked = r.message + " " + r.explanation;
        return Seams::DialogAnswer{};
    });
    std::shared_ptr<Container> container;
    auto prepare = [&] { container = Prepare(); };
    PerfRows::Row("Journaled writes of 1 GiB in 1 MiB runs against the same writes unjournaled",
                  {"Dravik journaled", [&] { return asked.empty() ? WriteImage(container, true) : "failed: " + asked; }, prepare},
                  {"Dravik unjournaled", [&] { return WriteImage(container, false); }, prepare}, 0);
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}

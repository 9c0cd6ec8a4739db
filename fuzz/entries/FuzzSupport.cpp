/*
 * Builds the surroundings a reader runs in for one input: replaced seams, the input as a disk in
 * memory, a scratch folder and a writable disk that is reused. The folder and the writable disks
 * are function statics and outlive an input, while the seams last only as long as the Unattended
 * object.
 */
#include "FuzzSupport.h"

#include "FakeDisk.h"

#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>
#include <unistd.h>

namespace FuzzSupport {

Unattended::Unattended()
{
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    Seams::SetLogSink([](Seams::LogLevel, const std::string&) {});
    Seams::SetBeepSilent(true);
    Seams::SetDesktopFolder(ScratchFolder().string());
}

Unattended::~Unattended()
{
    Seams::Reset();
}

std::shared_ptr<MemoryBlock> Blocks(const uint8_t* data, size_t size, int32_t blockSize)
{
    const size_t bs = size_t(blockSize);
    // Rounds up to whole blocks: with 512-byte blocks, 513 bytes become 1024, 512 stay 512 and
    // none stay none. The block size is the divisor, so it must be above zero.
    auto bytes = std::make_shared<MemoryBlock>((size + bs - 1) / bs * bs);
    if (size)
        std::memcpy(bytes->Data(), data, size);
    return bytes;
}

std::shared_ptr<Container> MemoryDisk(const uint8_t* data, size_t size, int32_t blockSize)
{
    auto disk = std::make_shared<BlockMemory>("Fuzz", "memory disk", Blocks(data, size, blockSize), blockSize);
    disk->Open();
    return std::make_shared<Container>(disk, blockSize);
}

namespace {

std::filesystem::path MakeScratchFolder()
{
    // scripts/fuzz points the temporary folder into memory where the machine has a file system
    // there: a file written, synced and cut again for every input costs the disk's time otherwise.
    std::string folder = (std::filesystem::temp_directory_path() / "dravik-fuzz-XXXXXX").string();
    if (!mkdtemp(folder.data()))
        std::abort();
    // The exit handler can capture nothing, so it needs a static copy of the path. The copy is
    // made before the handler is registered and is therefore destroyed only after the handler has
    // run.
    static const std::string kept = folder;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(kept, ec);
    });
    return folder;
}

} // namespace

const std::filesystem::path& ScratchFolder()
{
    static const std::filesystem::path folder = MakeScratchFolder();
    return folder;
}

std::shared_ptr<FakeDisk> FreshFakeDisk(int64_t blockCount)
{
    struct Kept {
        std::shared_ptr<FakeDisk> disk;
        std::vector<uint8_t> fresh;
    };
    static std::map<int64_t, Kept> disks;
    // A size asked for the first time gets an empty entry here, and its null disk is what triggers
    // the making below.
    Kept& kept = disks[blockCount];
    if (!kept.disk) {
        kept.disk = FakeDisk::Make(512, blockCount);
        kept.fresh = kept.disk->Bytes();
    }
    FakeDisk& disk = *kept.disk;
    // Every change of its bytes is a write it records.
    for (const FakeDisk::Call& call : disk.calls) {
        if (call.kind != FakeDisk::Call::Kind::Write || call.offset < 0 || call.length <= 0 ||
            call.offset >= int64_t(kept.fresh.size()))
            continue;
        // Cuts a write that runs past the end: on 64 blocks (32768 bytes), 1024 bytes at offset
        // 32256 restore only the last 512.
        const size_t length = size_t(std::min<int64_t>(call.length, int64_t(kept.fresh.size()) - call.offset));
        std::memcpy(disk.Bytes().data() + call.offset, kept.fresh.data() + call.offset, length);
    }
    // Only after the loop above, which needs the record to know what to restore.
    disk.calls.clear();
    disk.SetWritable(true);
    return kept.disk;
}

std::filesystem::path ScratchFile(const std::string& name, std::string_view bytes)
{
    const std::filesystem::path path = ScratchFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

void Fault(const char* what)
{
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

} // namespace FuzzSupport

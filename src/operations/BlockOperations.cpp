#include "operations/BlockOperations.h"

#include "framework/BlockingCall.h"
#include "localdisk/LocalDiskBase.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/IntRange.h"
#include "operations/BlockIteratorTask.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace {

// An erase reads nothing and writes one buffer of zeros again and again: a larger chunk moves no
// more memory than 1 MiB chunks do, and hands a worker an eighth as many writes to wait for.
constexpr int32_t kEraseChunkBytes = 8 << 20;

// What the file is stored as, in the words of the disks' MediumIdentity; "" when it is not there.
// A question about a path waits for the medium as a read does: inside a scope it runs on a worker
// and is given up at Abort.
std::string IdentityOf(const std::filesystem::path& file)
{
    struct stat st {};
    return BlockingCall::Stat(file.string(), st) == 0 ? LocalDiskBase::MediumIdentityOf(st) : std::string();
}

// Gives the new file its length: its room on the medium taken at once where the file system
// can (the blocks then read as zeros until they are written, and writing them costs less than
// filling holes: no room is looked for block by block), a sparse file elsewhere.
std::error_code SizeNewFile(const std::filesystem::path& file, int64_t length)
{
    const int fd = BlockingCall::Open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    const auto size = [length](int own, void*) {
        return length > 0 && ::fallocate(own, 0, 0, off_t(length)) == 0 ? 0 : ::ftruncate(own, off_t(length));
    };
    std::error_code ec;
    if (BlockingCall::OnDescriptor(fd, size, nullptr, 0) != 0)
        ec = std::error_code(errno, std::generic_category());
    BlockingCall::Close(fd);
    return ec;
}

} // namespace

namespace BlockOperations {

std::shared_ptr<Container> FitSource(const std::shared_ptr<Container>& source, const Container& destination)
{
    if (!source)
        return nullptr;
    if (source->BlockSize() == destination.BlockSize() && source->BlockCount() <= destination.BlockCount())
        return source;
    const int64_t sourceBytes = source->BlockCount() * source->BlockSize();
    const int64_t destBytes = destination.BlockCount() * destination.BlockSize();
    const int64_t blockSize = destination.BlockSize();
    int64_t bytes = std::min(sourceBytes, destBytes);
    const int64_t rest = bytes % blockSize;
    // A source directly on its disk (a file, a whole disk) ends where the disk does: its last bytes
    // go in a block of their own, completed with zeros, where the destination has room for it.
    if (rest != 0 && !source->Parent() && bytes == sourceBytes && destBytes - bytes >= blockSize - rest)
        bytes += blockSize - rest;
    else
        bytes -= rest;
    return std::make_shared<BlockPartition>(source, 0, bytes, int32_t(blockSize));
}

std::string CopyProblem(const Container& source, const Container& destination)
{
    if (source.BlockSize() == destination.BlockSize() && destination.BlockCount() < source.BlockCount())
        return "The destination is smaller than the source range";
    return BlockIteratorTask::CopyProblem(source, IntRange(0, source.BlockCount()), destination);
}

std::shared_ptr<BlockIteratorTask> StartCopy(const std::shared_ptr<Container>& source,
                                             const std::shared_ptr<Container>& destination)
{
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), destination, nullptr, 0,
                                                    nullptr, false, true);
    task->Start();
    return task;
}

std::shared_ptr<BlockIteratorTask> StartErase(const std::shared_ptr<Container>& range)
{
    auto task = std::make_shared<BlockIteratorTask>(nullptr, std::nullopt, range, nullptr, kEraseChunkBytes, nullptr,
                                                    false, true);
    task->Start();
    return task;
}

std::shared_ptr<Container> OpenInputFile(const std::filesystem::path& file, int32_t blockSize, std::string& error)
{
    auto disk = std::make_shared<LocalFile>(file, false, blockSize);
    if (!disk->Open()) {
        error = disk->LastErrorMsg();
        return nullptr;
    }
    return std::make_shared<Container>(disk, 0);
}

std::shared_ptr<Container> CreateOutputFile(const std::filesystem::path& file, int32_t blockSize,
                                            const Container& source,
                                            const std::vector<std::shared_ptr<DiskAccessor>>& disksInUse,
                                            std::string& error)
{
    // Asked once; a file that is not there yet is no disk's image. The images tell what they are
    // stored as from their opening, without asking their media (one may hang).
    if (const std::string replaced = IdentityOf(file); !replaced.empty()) {
        std::vector<std::shared_ptr<DiskAccessor>> disks = disksInUse;
        disks.push_back(source.BaseDisk());
        for (const auto& disk : disks) {
            auto image = std::dynamic_pointer_cast<LocalFile>(disk);
            if (image && image->MediumIdentity() == replaced) {
                error = "the file is the disk image " + disk->LocalShortName() + ", which is in use";
                return nullptr;
            }
        }
    }
    // A command given up while it looked (a disk or the file's medium that hangs) makes no file: a
    // call handed over now would still be made by its worker.
    if (BlockingCall::GivenUp()) {
        error = std::strerror(ECANCELED);
        return nullptr;
    }
    // The file the user chose to replace goes first: the new one is made afresh.
    if (BlockingCall::OnPath(file.string(), [](const char* path, void*) { return ::unlink(path); }) != 0 &&
        errno != ENOENT) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto disk = std::make_shared<LocalFile>(file, true, blockSize);
    if (!disk->Open()) {
        error = disk->LastErrorMsg();
        return nullptr;
    }
    // The file has the range's length from the start: a block that cannot be read leaves zeros
    // in its place, and the blocks after it land where they belong.
    const std::error_code ec = SizeNewFile(file, source.BlockCount() * source.BlockSize());
    if (ec) {
        error = ec.message();
        return nullptr;
    }
    return std::make_shared<Container>(disk, 0);
}

} // namespace BlockOperations

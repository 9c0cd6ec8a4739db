#include "framework/BinaryStream.h"

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

std::unique_ptr<BinaryStream> BinaryStream::Open(const std::filesystem::path& path, Mode mode, int* errorCode,
                                                 unsigned permissions)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::ReadOnly:
        flags |= O_RDONLY;
        break;
    case Mode::ReadWrite:
        flags |= O_RDWR;
        break;
    case Mode::OpenOrCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    case Mode::CreateNew:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    // Every call on the path goes to a worker where it may (a file on a hung medium answers
    // nothing). Whether this opening made the file is told by the system: an exclusive create
    // first, the plain open when it exists.
    bool created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        if (flags & O_CREAT) {
            fd = BlockingCall::Open(path.c_str(), flags | O_EXCL, permissions);
            created = fd >= 0;
            if (fd >= 0 || errno != EEXIST)
                break;
        }
        fd = BlockingCall::Open(path.c_str(), flags & ~O_CREAT, permissions);
        // A file removed between the two opens is made after all.
        if (fd < 0 && (errno != ENOENT || !(flags & O_CREAT)))
            break;
    }
    if (fd < 0) {
        if (errorCode)
            *errorCode = errno;
        return nullptr;
    }
    // What the file is and what holds it, asked together on the worker.
    struct Learnt {
        struct stat st;
        int64_t fsType;
    } learnt{};
    const int asked = BlockingCall::OnDescriptor(
        fd,
        [](int descriptor, void* answer) {
            auto* l = static_cast<Learnt*>(answer);
            if (::fstat(descriptor, &l->st) != 0)
                return -1;
            struct statfs fs {};
            l->fsType = ::fstatfs(descriptor, &fs) == 0 ? int64_t(fs.f_type) : 0;
            return 0;
        },
        &learnt, sizeof learnt);
    if (asked == 0 && S_ISDIR(learnt.st.st_mode)) {
        BlockingCall::Close(fd);
        if (errorCode)
            *errorCode = EISDIR;
        return nullptr;
    }
    if (errorCode)
        *errorCode = 0;
    return std::unique_ptr<BinaryStream>(new BinaryStream(fd, mode != Mode::ReadOnly, created,
                                                          asked == 0 && LengthNeverWaits(learnt.fsType),
                                                          asked == 0 ? std::optional<struct stat>(learnt.st) : std::nullopt));
}

bool BinaryStream::LengthNeverWaits(int64_t fsType)
{
    // File systems of this machine's own disks and memory: the length of an open file is in the
    // inode they hold in memory. Network and FUSE file systems (a daemon that may not answer, such
    // as fuseblk's) ask elsewhere, and so does an overlay, which asks the file system below it.
    switch (uint32_t(fsType)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0xF2F52010: // f2fs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
        return true;
    default:
        return false;
    }
}

BinaryStream::BinaryStream(int fd, bool writable, bool created, bool lengthNeverWaits, std::optional<struct stat> opened)
    : fd_(fd)
    , writable_(writable)
    , created_(created)
    , lengthNeverWaits_(lengthNeverWaits)
    , opened_(opened)
{
}

BinaryStream::~BinaryStream()
{
    BlockingCall::Close(fd_);
}

int64_t BinaryStream::Length()
{
    // Asked here where that cannot wait; a worker asks where it may (every write of a journal's
    // disk asks first, and a restore writes a thousand times).
    struct stat st {};
    if ((lengthNeverWaits_ ? ::fstat(fd_, &st) : BlockingCall::Fstat(fd_, st)) != 0) {
        error_ = errno;
        return -1;
    }
    return int64_t(st.st_size);
}

size_t BinaryStream::Read(void* destination, size_t count)
{
    // A file on a failing or hung medium must not stop the program: on a fiber inside a blocking
    // scope the read goes to a worker (the page cache's bytes are taken at once).
    MemoryBlock buffer(count, true, MemoryBlock::Unfilled{});
    const BlockingCall::Outcome read = BlockingCall::Read(fd_, position_, buffer, 0, count);
    if (read.bytes > 0)
        std::memcpy(destination, buffer.Data(), read.bytes);
    position_ += int64_t(read.bytes);
    if (read.error != 0)
        error_ = read.error;
    return read.bytes;
}

bool BinaryStream::Write(const void* source, size_t count)
{
    if (!writable_) {
        error_ = EBADF;
        return false;
    }
    // On a fiber inside a blocking scope the write goes to a worker, as a read does, and is waited
    // for: the bytes must not land after the caller was told it failed.
    const BlockingCall::Outcome written =
        BlockingCall::Write(fd_, position_, static_cast<const uint8_t*>(source), count, false);
    position_ += int64_t(written.bytes);
    if (written.error != 0) {
        error_ = written.error;
        return false;
    }
    return true;
}

bool BinaryStream::SetLength(int64_t length)
{
    const int result = BlockingCall::OnDescriptor(
        fd_, [length](int fd, void*) { return ::ftruncate(fd, off_t(length)); }, nullptr, 0);
    if (result != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool BinaryStream::Sync()
{
    const int result = BlockingCall::OnDescriptor(fd_, [](int fd, void*) { return ::fdatasync(fd); }, nullptr, 0);
    if (result != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool BinaryStream::StartWriteBack(int64_t from, int64_t length)
{
    return BlockingCall::OnDescriptor(
               fd_,
               [from, length](int fd, void*) {
                   return ::sync_file_range(fd, off_t(from), off_t(length), SYNC_FILE_RANGE_WRITE);
               },
               nullptr, 0) == 0;
}

bool BinaryStream::SyncFolder(const std::filesystem::path& folder)
{
    return BlockingCall::OnPath(folder.empty() ? "." : folder.string(), [](const char* path, void*) {
               const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
               if (fd < 0)
                   return -1;
               const int result = ::fsync(fd);
               ::close(fd);
               return result;
           }) == 0;
}

bool BinaryStream::TryLock()
{
    // The lock belongs to the open file, which the worker's duplicate shares.
    const int result = BlockingCall::OnDescriptor(
        fd_,
        [](int fd, void*) {
            int locked;
            do {
                locked = ::flock(fd, LOCK_EX | LOCK_NB);
            } while (locked != 0 && errno == EINTR);
            return locked;
        },
        nullptr, 0);
    if (result != 0)
        error_ = errno;
    return result == 0;
}

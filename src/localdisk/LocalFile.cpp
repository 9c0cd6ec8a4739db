#include "localdisk/LocalFile.h"

#include "core/Globals.h"
#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

LocalFile::LocalFile(std::filesystem::path file, bool createOnOpen, int32_t blockSize)
    : mCreateOnOpen(createOnOpen)
    , mFileRef(std::move(file))
{
    physBlkSize = blockSize;
}

LocalFile::~LocalFile()
{
    Close();
}

std::string LocalFile::HostName() const
{
    return "Local file";
}

std::string LocalFile::LocalName() const
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(mFileRef, ec);
    if (ec)
        absolute = mFileRef;
    return mFileRef.filename().string() + " (" + absolute.parent_path().string() + ")";
}

std::string LocalFile::LocalShortName() const
{
    return mFileRef.filename().string();
}

bool LocalFile::journalEnabled()
{
    return mCreateOnOpen || LocalDiskBase::journalEnabled();
}

bool LocalFile::EnableWriting()
{
    if (!writeEnabled) {
        // Asked again, not taken from the opening: the file's permissions may have changed since.
        if (!checkWritable()) {
            setError(writeRefusal);
            return false;
        }
        if (!claimJournal())
            return false;
        // Not while a transfer of another fiber is on its way; a wait for one that hangs is given
        // up as the opening would be.
        CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
        if (!hold.Held()) {
            setError("Enabling writing was given up.");
            return false;
        }
        // The file is opened for writing before its reading descriptor is let go: an opening that
        // fails, or that Abort gives up while the medium hangs, leaves the disk open as it was.
        int code = 0;
        std::unique_ptr<BinaryStream> stream = openStream(true, code);
        // An opening that ended on its own after the caller gave up is let go too.
        if (!stream || BlockingCall::GivenUp()) {
            setError(code == ECANCELED || stream ? "Enabling writing was given up." : refusalText(code));
            return false;
        }
        adopt(std::move(stream), true);
    }
    return CanWrite();
}

bool LocalFile::myOpen(bool forWriting)
{
    if (devIsOpen) {
        setError("file is already open");
        return false;
    }
    int code = 0;
    std::unique_ptr<BinaryStream> stream = openStream(forWriting, code);
    if (!stream) {
        errno = code;
        return false;
    }
    adopt(std::move(stream), forWriting || mCreateOnOpen);
    checkWritable();
    return true;
}

std::unique_ptr<BinaryStream> LocalFile::openStream(bool forWriting, int& code)
{
    const BinaryStream::Mode mode = mCreateOnOpen ? BinaryStream::Mode::CreateNew
                                    : forWriting  ? BinaryStream::Mode::ReadWrite
                                                  : BinaryStream::Mode::ReadOnly;
    std::unique_ptr<BinaryStream> stream = BinaryStream::Open(mFileRef, mode, &code);
    if (!stream)
        return nullptr;
    // A disk whose length is unknown is not opened: it would show as empty.
    openedLength = stream->Length();
    if (openedLength < 0) {
        code = stream->LastError();
        return nullptr;
    }
    return stream;
}

void LocalFile::adopt(std::unique_ptr<BinaryStream> stream, bool forWriting)
{
    mFile = std::move(stream);
    devIsOpen = true;
    physBlkCount = physBlkSize > 0 ? Globals::DivUp(openedLength, physBlkSize) : 0;
    physTotalSize = openedLength;
    writeEnabled = forWriting;
    mediumIdentity = mFile->Opened() ? MediumIdentityOf(*mFile->Opened()) : std::string();
}

bool LocalFile::checkWritable()
{
    // A question about the path waits for the medium as a read does.
    const int answer = BlockingCall::OnPath(mFileRef.string(), [](const char* path, void*) { return ::access(path, W_OK); });
    canEnableWrite = answer == 0;
    writeRefusal = canEnableWrite ? std::string() : refusalText(errno);
    return canEnableWrite;
}

// The words for a file that access(2) found not writable with the error code.
std::string LocalFile::refusalText(int code) const
{
    const std::string file = "The file " + mFileRef.string();
    struct stat st {};
    if (code == EACCES && BlockingCall::Stat(mFileRef.string(), st) == 0 && (st.st_mode & 0222) == 0)
        return file + " is read-only (permission denied).";
    if (code == EROFS)
        return file + " lies on a read-only file system.";
    return file + " cannot be written: " + std::strerror(code) + ".";
}

void LocalFile::myClose()
{
    forgetRescued();
    if (devIsOpen) {
        mFile.reset();
        devIsOpen = false;
        writeEnabled = false;
    }
}

void LocalFile::doClose()
{
    myClose();
}

bool LocalFile::doOpen()
{
    return myOpen(false);
}

bool LocalFile::doSeekTo(int64_t offset)
{
    if (!mFile) {
        setError("file is not open");
        return false;
    }
    // Whether the position lies past the end is told by the read or write that follows, which
    // then asks for the file's length only when it needs it.
    mFile->SetPosition(offset);
    return true;
}

int64_t LocalFile::currentLength()
{
    const int64_t length = mFile->Length();
    if (length < 0)
        setError(mFile->LastError() == ECANCELED ? "the file's length was not learnt: the call was given up"
                                                 : "the file's length could not be learnt: " +
                                                       std::string(std::strerror(mFile->LastError())));
    return length;
}

bool LocalFile::pastEnd(int64_t length)
{
    if (length < 0)
        return true;
    if (mFile->Position() <= length)
        return false;
    setError("seek past EOF");
    return true;
}

bool LocalFile::doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    if (!mFile) {
        setError("file is not open");
        return false;
    }
    if (!BufferHolds(destination, destinationOffset, length)) {
        setError("read overflow");
        return false;
    }
    // The image's end is where the read finds no byte: asking the file's length first would cost
    // a call per chunk.
    int64_t at = mFile->Position();
    if (const std::optional<int> known = readRescued(at, length, *destination, destinationOffset)) {
        mFile->SetPosition(at);
        if (*known == 0)
            return true;
        setError("read error at ofs " + Globals::IntStr(at));
        return false;
    }
    // A read that fails whole for some bad sectors in it is read again sector by sector, as on a
    // device: the block-by-block pass that follows then finds its answers without the medium.
    // (A range past the file's end is not: the end would read as unreadable.) A range known to
    // fail is read so at once.
    const int64_t unit = physBlkSize;
    const bool rescuable = unit > 0 && at % unit == 0 && length % unit == 0;
    BlockingCall::Outcome read;
    if (failingRead && rescuable && at + length <= currentLength())
        read.error = EIO;
    else
        read = BlockingCall::Read(mFile->Descriptor(), at, *destination, size_t(destinationOffset), size_t(length));
    if (read.error != 0 && read.error != ECANCELED && rescuable && at + length <= currentLength()) {
        int64_t failedAt = at;
        read.error = rescueRead(mFile->Descriptor(), at, length, unit, *destination, destinationOffset, failedAt);
        read.bytes = read.error == 0 ? size_t(length) : size_t(failedAt - at);
    }
    mFile->SetPosition(at + int64_t(read.bytes));
    if (read.error != 0) {
        setError(read.error == ECANCELED ? "the read was given up at ofs " + Globals::IntStr(mFile->Position())
                                         : "read error at ofs " + Globals::IntStr(mFile->Position()) + ": " + std::strerror(read.error));
        return false;
    }
    if (read.bytes == 0) {
        if (!pastEnd(currentLength()))
            setError("read past EOF");
        return false;
    }
    // Past the end of the image the disk reads as zeros, never as what the buffer held before.
    if (read.bytes < size_t(length))
        std::memset(destination->Ptr(size_t(destinationOffset) + read.bytes, size_t(length) - read.bytes), 0,
                    size_t(length) - read.bytes);
    return true;
}

bool LocalFile::doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset)
{
    forgetRescued();
    // One question of the file's length serves both checks: on a hung medium each one may wait.
    const int64_t end = mFile ? currentLength() : -1;
    if (mFile && pastEnd(end))
        return false;
    if (!writeEnabled || !mFile) {
        setError("write only");
        return false;
    }
    if (!BufferHolds(source, sourceOffset, length)) {
        setError("write overflow");
        return false;
    }
    const int64_t at = mFile->Position();
    // An image keeps its length (WriteData refuses a write past its end before this is reached).
    // Only a file this disk creates grows.
    int64_t n = length;
    if (!mCreateOnOpen) {
        if (at >= end) {
            setError("write past EOF");
            return false;
        }
        n = std::min<int64_t>(n, end - at);
    }
    const BlockingCall::Outcome written = BlockingCall::WriteUnlessGivenUp(
        mFile->Descriptor(), at, source->Ptr(size_t(sourceOffset), size_t(n)), size_t(n), false);
    mFile->SetPosition(at + int64_t(written.bytes));
    if (written.error != 0) {
        setError(WriteErrorText("write error (blk ", mFile->Position(), written.error));
        return false;
    }
    return true;
}

BlockingCall::Outcome LocalFile::doSpliceInto(int64_t offset, int32_t length, const int pipeEnds[2])
{
    if (!mFile)
        return {0, EINVAL};
    return BlockingCall::SpliceToPipe(mFile->Descriptor(), offset, pipeEnds, size_t(length));
}

int LocalFile::runDescriptor()
{
    return mFile ? mFile->Descriptor() : -1;
}

int64_t LocalFile::ByteSize()
{
    return mCreateOnOpen ? INT64_MAX : physTotalSize;
}


#pragma once
// A disk-image file as a disk: an ordinary file whose bytes are the disk's bytes. Opened read-only;
// EnableWriting attaches the journal and reopens the file for writing. A file the program creates
// itself (create on open) is writable at once and needs no journal.

#include "localdisk/LocalDiskBase.h"

#include <filesystem>
#include <memory>

class BinaryStream;

class LocalFile : public LocalDiskBase {
public:
    // Neither opens nor creates the file.
    LocalFile(std::filesystem::path file, bool createOnOpen, int32_t blockSize);
    ~LocalFile() override;

    bool EnableWriting() override;
    // "Local file".
    std::string HostName() const override;
    // The file's name, " (", the folder that holds it, ")": unique on this machine.
    std::string LocalName() const override;
    // The file's name.
    std::string LocalShortName() const override;
    const std::filesystem::path& TheFile() const { return mFileRef; }
    // The file's length at its opening; a file this disk creates grows as it is written.
    int64_t ByteSize() override;

protected:
    bool journalEnabled() override;
    void doClose() override;
    bool doOpen() override;
    bool doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    bool doSeekTo(int64_t offset) override;
    bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset) override;
    BlockingCall::Outcome doSpliceInto(int64_t offset, int32_t length, const int pipeEnds[2]) override;

    int runDescriptor() override;

private:
    bool myOpen(bool forWriting);
    // The file opened as asked, its length in openedLength; none, with the error code, when either
    // failed.
    std::unique_ptr<BinaryStream> openStream(bool forWriting, int& code);
    // Takes the stream as the disk's file, letting go of the one before.
    void adopt(std::unique_ptr<BinaryStream> stream, bool forWriting);
    // Sets canEnableWrite, and the reason when it is false, from the file's permissions now.
    bool checkWritable();
    std::string refusalText(int code) const;
    void myClose();
    // The file's length now; -1, with the error set, when it could not be learnt (the question
    // given up for Abort while the medium hangs among the reasons).
    int64_t currentLength();
    // True, with the error set, when the position lies beyond the file's end ("seek past EOF") or
    // the length could not be learnt.
    bool pastEnd(int64_t length);
    bool mCreateOnOpen = false;
    int64_t openedLength = 0;
    std::unique_ptr<BinaryStream> mFile;
    std::filesystem::path mFileRef;
};

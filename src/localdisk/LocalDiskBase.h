#pragma once
// The disk that every disk of this machine is: raw devices, disk-image files and bytes in memory.
// A subclass only opens and closes its medium, moves to a byte position and reads or writes a run
// of bytes there (the five events); this class makes of that a disk addressed by byte offset:
// reads at any alignment through whole physical blocks, guarded writes that first save the old
// contents of the blocks they overwrite to the disk's undo journal, a change notice after every
// write, and searches in large chunks against a time limit. It owns the disk's journal.

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "model/DiskAccessor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class JournalFile;

class LocalDiskBase : public DiskAccessor, public std::enable_shared_from_this<LocalDiskBase> {
public:
    ~LocalDiskBase() override;

    bool CanEnableWriting() override;
    std::string WritingRefusal() override;
    // Writing is enabled and a journal is attached (or not needed).
    bool CanWrite() override;
    // Closes the medium, then closes and drops the journal.
    void Close() override;
    bool EnableWriting() override;
    bool FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                      int64_t upperBound, int64_t& position, bool& found, int32_t& offset) override;
    bool IsBusy() override;
    bool IsLocal() const override;
    std::string LastErrorMsg() override;
    std::shared_ptr<JournalIterator> NewJournalIterator(bool interactive) override;
    bool Open() override;
    bool ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    void ResetError() override;
    int64_t PhysBlockCount() override;
    bool WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                   bool journaled) override;
    int64_t PhysBlockSize() override;
    std::string HostName() const override;
    std::string LocalName() const override;
    std::string LocalShortName() const override;

    // Puts length bytes at offset into the pipe as references to the system's cached pages instead
    // of copies, for a reader that sends them on to a socket (a peer's read); a worker makes the
    // transfer, which may wait for the medium, as it makes a read (BlockingCall::SpliceToPipe). The
    // bytes moved: all of them, or fewer with the error (EINVAL where this kind of disk or its
    // file system cannot, ECANCELED when given up). The caller reads a range that came short with
    // ReadData instead, which also says why, and does not use the pipe again: it may hold part of
    // the bytes, or receive them later.
    BlockingCall::Outcome SpliceData(int64_t offset, int32_t length, const int pipeEnds[2]);

    // Reads the range as ReadData would, but hands no byte over, for a reader that only needs to
    // know that the bytes can be read (a scan for read errors): a worker reads it in pieces of
    // piece bytes, from its start up or from its end down when backward, while the caller goes on
    // and asks BlockingCall::Checked how far it has come. None where this kind of disk cannot
    // read so. The caller reads a piece that failed with ReadData, which finds its unreadable
    // sectors and says why. With a test, the workers read the bytes and test each unit of
    // unitBytes as BlockingCall::Check says; the caller takes the answers with BlockingCall::Tested.
    std::shared_ptr<BlockingCall::Checking> CheckData(int64_t offset, int64_t length, int64_t piece, bool backward,
                                                      BlockingCall::UnitTest test = nullptr, int64_t unitBytes = 0);

    // Writes length bytes at offset without the journal, in one hand-off to a worker for as long
    // as a time slice lasts: chunks of buffer's size read from source at sourceOffset on, or
    // without a source buffer as it is, again and again. Gives the bytes done, whole chunks only,
    // with the change notice posted for them; fewer when the time was up, when the chunk after
    // them could not be read (readFailed: the caller reads it its own way) or could not be
    // written (the reason is the last error). 0 where either disk cannot hand its transfers over
    // in runs, or the range is not the disk's: the caller goes chunk by chunk. A run given up
    // while a write waited (a scope that gives writes up) leaves that write to its worker: the
    // bytes after those done that may still land go to underWay. readFailedAt gets a byte of each
    // of the source's pieces whose reads failed, also past the bytes done (none when none is
    // known); the source's pieces that
    // hold a byte of knownFailing (failed before) are not read whole again (BlockingCall::Run).
    int64_t WriteRun(LocalDiskBase* source, int64_t sourceOffset, int64_t offset, int64_t length, MemoryBlock& buffer,
                     bool& readFailed, int64_t* underWay = nullptr, std::vector<int64_t>* readFailedAt = nullptr,
                     const std::vector<int64_t>& knownFailing = {});

    // ReadData of a range that a check or an earlier read found failing: read at once the way a
    // failed read is read again (unit by unit where it fails), without meeting the failure the
    // ordinary way first, which on a failing medium costs as much again. The same answer as ReadData.
    // knownFailing: a byte of each piece (of BlockingCall::kDirectPieceBytes from offset on) that
    // the earlier read found failing, read unit by unit at once.
    bool ReadFailing(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset,
                     const std::vector<int64_t>& knownFailing = {});
    // Whether ReadFailing reads the medium itself, past the system's cache, in pieces of
    // BlockingCall::kDirectPieceBytes (a disk device): a copy of a disk that may be failing reads
    // it so from the start, as rescue tools read, not through the cache, which reads a failed
    // readahead window again page by page.
    virtual bool ReadsPastCache();
    // What the disk learnt of the range from its last failed read, when that read went through the
    // whole range unit by unit: the unit and the offsets of the units it could not read, in order.
    // ReadData then answers inside the range without the medium. None otherwise.
    struct UnreadableUnits {
        int64_t unit = 0;
        std::vector<int64_t> offsets;
    };
    std::optional<UnreadableUnits> KnownUnreadable(int64_t offset, int64_t length) const;

    // What the disk's bytes are stored on, as its opening found it (see DiskAccessor::MediumIdentity):
    // asking it never waits on the medium. "" before the disk has opened.
    std::string MediumIdentity() override;
    // The identity of the file or device node that a stat answer describes.
    static std::string MediumIdentityOf(const struct stat& node);

    // The attached journal, or none.
    const std::shared_ptr<JournalFile>& Journal() const { return mJournal; }

protected:
    LocalDiskBase();

    void clearError();
    void setError(const std::string& text);
    // The text of a failed write: what (ending in "(ofs " or the like), the position and ")", then
    // the system's reason, which a refused write needs (an immutable file, a read-only medium).
    static std::string WriteErrorText(const char* what, int64_t position, int code);
    // A journal is attached (LocalFile also counts the files it creates, which need none).
    virtual bool journalEnabled();
    // Posts the change notice for the byte range.
    void notifyChange(int64_t offset, int32_t length);
    // Attaches the disk's journal; true when one is attached afterwards.
    bool openJournal(bool create, bool askUser);
    // Attaches the journal and makes sure it takes entries now (its file placed, its lock held),
    // before writing is reported enabled; false with the reason as the error text.
    bool claimJournal();
    // Appends the old contents of the physical blocks that the byte range touches to the journal.
    bool saveToJournal(int64_t offset, int32_t length);

    // The events, the only operations that touch the medium; left out, they do nothing and fail.
    // The medium has one current position: a seek sets it, and reads and writes go on from it.
    virtual void doClose();
    virtual bool doOpen();
    virtual bool doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset);
    virtual bool doSeekTo(int64_t offset);
    virtual bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset);
    // SpliceData's transfer, its range checked to lie inside the disk; left out, it fails (EINVAL).
    virtual BlockingCall::Outcome doSpliceInto(int64_t offset, int32_t length, const int pipeEnds[2]);
    // Reads the range again after a read of it failed: in pieces, a piece that fails unit by unit,
    // in one hand-off, as rescue tools read. The destination gets every unit that can be read
    // (zeros for the others). 0 when every unit was read, else the error of the first unreadable
    // one, whose offset goes to failedAt. The range is kept for readRescued.
    int rescueRead(int fd, int64_t offset, int32_t length, int64_t unit, MemoryBlock& destination,
                   int32_t destinationOffset, int64_t& failedAt);
    // Set by ReadFailing for the read it makes: doReadInto reads the range again at once, and
    // rescueRead goes unit by unit at once in the pieces of failingKnown.
    bool failingRead = false;
    std::vector<int64_t> failingKnown;
    // Answers a read at position inside the range last read again, without the medium: 0 (position
    // moved past the read) or the error of its first unreadable unit (position moved to it);
    // nothing when the read lies elsewhere, which forgets the range. A write must forget it too.
    std::optional<int> readRescued(int64_t& position, int32_t length, MemoryBlock& destination, int32_t destinationOffset);
    void forgetRescued();

    // The descriptor on which a plain pread or pwrite at a byte offset is this disk's read or
    // write, for runs of chunks (held under mediumLock); below 0 where there is none.
    virtual int runDescriptor();
    // The descriptor from which a run of chunks from offset on is read when this disk is the
    // source, in chunks of chunkBytes (held under mediumLock); by default runDescriptor's.
    virtual int runSourceDescriptor(int64_t offset, int64_t chunkBytes);
    // The descriptor on which CheckData reads (held under mediumLock); by default runDescriptor's.
    virtual int checkDescriptor(bool bytesNeeded);

    // Held around every use of the medium (a seek and the transfers after it, opening, closing,
    // reopening): a transfer on a fiber may yield while a worker thread makes it, and the medium's
    // one position must not move meanwhile. A transfer waits for another fiber's (which may hang
    // on the medium) only until its own blocking scope gives it up, as it would give up the
    // transfer itself (waitGivenUp then): one command's Abort never waits for another's read.
    // The main context does not wait for it at all (see mediumWaitGivenUp).
    CriticalSection mediumLock;
    // When a transfer gives up its wait for mediumLock: as its blocking scope says on a fiber; at
    // once on the main context, which serves no user input while it waits, and whose wait would
    // last as long as the other fiber's transfer on a medium that hangs.
    static std::function<bool()> mediumWaitGivenUp();

    int64_t physBlkCount = 0;
    bool canEnableWrite = false;
    // Why canEnableWrite is false, when the subclass can tell.
    std::string writeRefusal;
    bool devIsOpen = false;
    int32_t physBlkSize = 512;
    int64_t physTotalSize = 0;
    // Set by the subclass as it opens the medium, from what the opening learnt of it.
    std::string mediumIdentity;
    // Every read goes straight to doReadInto; no disk of this program sets it.
    bool mNoNeedForDeblocking = false;
    bool writeEnabled = false;

private:
    // A transfer's wait for the medium was given up: false, with the error set.
    bool waitGivenUp();
    bool readUnaligned(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset);
    // The transfer touches bytes between the disk's end and the end of its last block; the words
    // for its refusal (it starts past the end, or runs past it).
    bool passesEnd(int64_t offset, int64_t length);
    std::string pastEndText(int64_t offset, const char* runsPast);
    MemoryBlock takeScratch(size_t size);
    void returnScratch(MemoryBlock block);

    // The range last read again after a failed read, its unit and its units that could not be read.
    struct Rescued {
        int64_t offset = 0;
        int64_t unit = 0;
        MemoryBlock data;
        std::vector<int64_t> unreadable;
    } rescued;
    // A journaled write has been made through this disk object (the session marker is written).
    bool didWriteYet = false;
    std::string errMsg;
    std::shared_ptr<JournalFile> mJournal;
    std::vector<MemoryBlock> spareBuffers;
};

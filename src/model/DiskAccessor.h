#pragma once
// The abstract disk: a random-access store of bytes addressed by 64-bit byte offsets, with a
// physical block size and count, writing on demand, an undo journal, names and a last error text.
// Local disks (LocalDiskBase and its subclasses) and the peer's disks (RemoteDisk) implement it.
//
// The disk layer reports failure one way: failures of the medium by the result alone (false or
// none) with the reason in LastErrorMsg, never by an exception; an operation a subclass does not
// supply raises the assertion "impl missing" (see core/Exceptions.h for every layer's way).
// Disks are shared (std::shared_ptr); a container keeps its base disk alive.

#include "model/ContainerNames.h"

#include <cstdint>
#include <memory>
#include <string>

class FindParams;
class JournalIterator;
class MemoryBlock;

class DiskAccessor : public ContainerNames {
public:
    ~DiskAccessor() override;
    DiskAccessor(const DiskAccessor&) = delete;
    DiskAccessor& operator=(const DiskAccessor&) = delete;

    // Writing could be enabled on this disk at all.
    virtual bool CanEnableWriting();
    // Why writing cannot be enabled, in words for the user (a read-only file, no permission);
    // empty while CanEnableWriting holds.
    virtual std::string WritingRefusal();
    // Writes are allowed now; WriteData fails while this is false.
    virtual bool CanWrite();
    // A local disk also closes its journal.
    virtual void Close();
    // "" unless the subclass filled it (a raw device does when it opens).
    virtual std::string DeviceProductName();
    virtual std::string DeviceSerialNumber();
    // Makes the disk writable; on failure the reason is the last error.
    virtual bool EnableWriting();
    // One time slice of a block-wise search for params.dataToFind between lowerBound and
    // upperBound (byte offsets of this disk), in blocks of blockSize bytes, for about maxTimeMs.
    // Forward it starts with the block that begins at position and moves up; with
    // params.reverseScan it starts with the block that ends at position and moves down. It never
    // reads outside the bounds. On a match found is true, offset the match's offset within its
    // block and position that block's start; when the time runs out first, position is where the
    // search stopped, so the same call continues it. True when it stopped inside the bounds (a
    // match or the time limit); false when the bounds were reached without a match or a read failed.
    virtual bool FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                              int64_t upperBound, int64_t& position, bool& found, int32_t& offset);
    // An operation is in progress (a peer's disk waiting for its reply); false for local disks.
    virtual bool IsBusy();
    bool IsLocal() const override;
    // Reason of the last failure; "" after a success or ResetError.
    virtual std::string LastErrorMsg();
    // A new iterator over the disk's journal; when interactive the user may be asked to locate the
    // journal file. None when the disk has no journal that can be opened.
    virtual std::shared_ptr<JournalIterator> NewJournalIterator(bool interactive);
    virtual bool Open();
    // Reads length bytes at byte offset (any alignment) into destination at destinationOffset.
    // A read that succeeds fills all length bytes: where an image file ends inside the range, the
    // rest reads as zeros. False when the read fails, when length is 0 or less and when there is
    // no destination.
    virtual bool ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset);
    virtual void ResetError();
    virtual int64_t PhysBlockCount();
    // The disk's length in bytes: no byte at or past it is read or written. It may lie inside the
    // last physical block (an image file whose length is no whole number of blocks). A disk that
    // grows as it is written (a file this program creates) has no end: INT64_MAX. By default the
    // physical blocks times their size (0 while either is unknown).
    virtual int64_t ByteSize();
    // Writes length bytes of source from sourceOffset to byte offset. Journaled: the previous
    // contents are appended to the journal first, and a write whose journal copy fails does not
    // take place. False on failure with the reason as the last error.
    virtual bool WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                           bool journaled);
    virtual int64_t PhysBlockSize();
    std::string HostName() const override;
    std::string LocalName() const override;
    std::string LocalShortName() const override;
    // Both stand for the same disk: the same object, or equal PhysBlockCount, PhysBlockSize,
    // HostName and LocalName (names without regard to letter case) and CanWrite, compared in this
    // order. So two objects for one device are equal only while their writability agrees.
    virtual bool IsEqualTo(DiskAccessor& other);
    // What the bytes are stored on, the same for every disk object over one file or device however
    // it was opened (a file's device and inode, a block device's device number); "" when unknown.
    // Two disks with the same identity share their bytes even where IsEqualTo tells them apart.
    virtual std::string MediumIdentity();

    // Whether the last write that failed may have taken place all the same: it was handed on and
    // its outcome is not known (a peer that did not answer in time). LastErrorMsg says why.
    virtual bool LastWriteUncertain();

    // How the disk left the program, as the start of a sentence ("The disk was ejected"; for a
    // peer's disk, that its connection ended), or "" while it is here. A command on a disk that
    // left ends as its Abort would, and nothing is written to the disk after that.
    virtual std::string LeftReason();
    // The disk leaves (the user ejects it, it is unplugged): from now on LeftReason says how. An
    // empty reason: it stays after all (the system refused to eject it).
    void Leave(const std::string& reason);

protected:
    DiskAccessor();

    // True when block holds length bytes from offset: the check of a caller's buffer that
    // ReadData and WriteData make before they touch it.
    static bool BufferHolds(const MemoryBlock* block, int64_t offset, int64_t length);

    std::string mDeviceProductName;
    std::string mDeviceSerialNumber;

private:
    std::string leftReason;
};

#pragma once
// A disk in memory for tests of everything built on DiskAccessor: it records every read, write and
// search it is asked for, fails reads or writes that touch a chosen byte range with a chosen error
// text, and, like a local disk, posts a change notice after every write. Headless.

#include "model/DiskAccessor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FakeDisk : public DiskAccessor {
public:
    struct Call {
        enum class Kind { Read, Write, Find };
        Kind kind = Kind::Read;
        int64_t offset = 0; // Find: the starting position
        int64_t length = 0;
        bool journaled = false;
        int64_t lowerBound = 0; // Find only
        int64_t upperBound = 0; // Find only
        bool operator==(const Call&) const = default;
    };

    // A disk of blockCount blocks of blockSize bytes; byte i holds Pattern(i). Writable unless told.
    static std::shared_ptr<FakeDisk> Make(int64_t blockSize, int64_t blockCount, std::string localName = "/dev/fake0",
                                          std::string hostName = "local");
    FakeDisk(int64_t blockSize, int64_t blockCount, std::string localName, std::string hostName);

    // The byte that a fresh disk holds at offset i.
    static uint8_t Pattern(int64_t i);

    std::vector<uint8_t>& Bytes() { return bytes; }
    std::string BytesAt(int64_t offset, int64_t length) const;
    void SetBytes(int64_t offset, const std::string& data);

    std::vector<Call> calls;
    // Reads (or writes) that touch [offset, offset + length) fail with the error text; each call
    // adds one more failing range; a length of 0 clears them all.
    void FailReads(int64_t offset, int64_t length, std::string error);
    void FailWrites(int64_t offset, int64_t length, std::string error);
    void SetWritable(bool writable) { canWrite = writable; }
    void SetPostNotices(bool post) { postNotices = post; }
    void SetShortName(std::string name) { shortName = std::move(name); }
    // FindInChunks returns after this many blocks as if its time were up (0: no limit).
    void SetBlocksPerSearch(int64_t blocks) { blocksPerSearch = blocks; }

    bool CanEnableWriting() override { return true; }
    bool CanWrite() override { return canWrite; }
    void Close() override {}
    bool EnableWriting() override;
    bool FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                      int64_t upperBound, int64_t& position, bool& found, int32_t& offset) override;
    bool IsBusy() override { return false; }
    bool IsLocal() const override { return true; }
    std::string LastErrorMsg() override { return error; }
    std::shared_ptr<JournalIterator> NewJournalIterator(bool) override { return nullptr; }
    bool Open() override { return true; }
    bool ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    void ResetError() override { error.clear(); }
    int64_t PhysBlockCount() override { return blockCount; }
    bool WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                   bool journaled) override;
    int64_t PhysBlockSize() override { return blockSize; }
    std::string HostName() const override { return hostName; }
    std::string LocalName() const override { return localName; }
    std::string LocalShortName() const override { return shortName; }

private:
    struct Failure {
        int64_t offset;
        int64_t length;
        std::string error;
    };
    static const Failure* Touching(const std::vector<Failure>& failures, int64_t offset, int64_t length);
    bool InMedium(int64_t offset, int64_t length) const;

    int64_t blockSize;
    int64_t blockCount;
    std::string localName;
    std::string hostName;
    std::string shortName;
    std::vector<uint8_t> bytes;
    std::string error;
    std::vector<Failure> readFailures;
    std::vector<Failure> writeFailures;
    bool canWrite = true;
    bool postNotices = true;
    int64_t blocksPerSearch = 0;
};

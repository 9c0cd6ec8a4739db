#pragma once
// Bytes held in memory as a read-only disk: the journal window shows a saved block this way.
// Reading works whether the disk was opened or not; it never becomes writable.

#include "localdisk/LocalDiskBase.h"

#include <memory>
#include <string>

class BlockMemory : public LocalDiskBase {
public:
    // Keeps the caller's bytes, not a copy.
    BlockMemory(std::string host, std::string name, std::shared_ptr<MemoryBlock> data, int32_t blockSize);

    // Fails with "Modification not possible".
    bool EnableWriting() override;
    std::string HostName() const override;
    std::string LocalName() const override;
    std::string LocalShortName() const override;

protected:
    void doClose() override;
    bool doOpen() override;
    bool doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    bool doSeekTo(int64_t offset) override;
    bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset) override;

private:
    // How many bytes a transfer of length from the current position moves; 0 when it cannot.
    int64_t transferable(int32_t length) const;

    std::shared_ptr<MemoryBlock> data;
    std::string name;
    int64_t currOfs = 0;
    std::string host;
};

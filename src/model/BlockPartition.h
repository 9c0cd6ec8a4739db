#pragma once
// The container of one contiguous byte range of a parent container: a partition, a volume inside
// it, a sub-range chosen by the user. Everything but the range and its names is the container's.

#include "model/Container.h"

class BlockPartition : public Container {
public:
    // The parent's bytes from byteOffset for byteLength, through a one-extent StaticExtentsMapping,
    // with its own block size; the block count drops a partial last block. Asserts "blocksize too
    // big", "must provide both parent and mapper", "length < 0" and "offset < 0". Reads nothing.
    BlockPartition(std::shared_ptr<Container> parent, int64_t byteOffset, int64_t byteLength, int32_t blockSize);

    // The base disk's local name and " ([first-last])": the start in blocks and the partition's
    // own last block number (block count minus 1).
    std::string LocalName() const override;
    // The base disk's short name, and for a start on the disk other than 0 " (+N*B)" in its own
    // blocks B where they divide the start, else " (+N*512)", else " (+bytes)".
    std::string LocalShortName() const override;
    // Where its first byte lies on the base disk, through the partitions it lies in.
    int64_t DiskByteOffset() const;

    int64_t ByteOffset() const { return bytesOffset; }
    int64_t ByteLength() const { return bytesLength; }

private:
    int64_t bytesLength;
    int64_t bytesOffset;
};

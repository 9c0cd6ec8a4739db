#pragma once
// The rules of the block-range panels, apart from any widget: a start block counted in the
// container's own block size, a block count counted in the chosen block size, read from the texts
// the fields hold. A value that leaves the container is corrected only when the field that holds
// it does not have the focus; while it has, the range is pending and not acceptable. Every product
// and sum is checked 64-bit, and a block size that is not a positive number reaches no division.

#include <cstdint>
#include <memory>
#include <string>

class Container;

class BlockRangeChoice {
public:
    enum class Field { None, Start, Count, Size };

    // The fields' texts; Validate writes corrections back into them.
    struct Texts {
        std::string start;
        std::string count;
        std::string size;
    };

    struct Outcome {
        int64_t start = 0;     // in blocks of the container's own size
        int64_t count = 0;     // in blocks of the chosen size
        int64_t blockSize = 0; // the chosen size; 0 or less when the size text is not usable
        int64_t amount = 0;    // count times blockSize, bytes
        bool acceptable = false;
        // The start field was left empty: it was refilled and wants the focus back.
        bool refill = false;
    };

    // totalBytes: the container's byte size; blockSize: its own block size; maxBytes: the bound of
    // the run's byte length, or -1 for none. partialLastBlock: the container lies directly on its
    // disk, whose end ends a read; a run in another block size then reaches the container's last
    // byte with a last block that may be partial (else whole blocks only, and a rest shorter than a
    // block is out of reach). partialBound: what maxBytes bounds (a file, a whole disk) lies directly
    // on its disk, so a run in another block size may take its last bytes in a block of their own,
    // to be completed with zeros.
    BlockRangeChoice(int64_t totalBytes, int64_t blockSize, int64_t maxBytes, bool acceptFullRange,
                     bool partialLastBlock = false, bool partialBound = false);

    // The rules applied to texts with the focus in focused, repeated until a pass writes nothing.
    Outcome Validate(Texts& texts, Field focused) const;
    // The count text that keeps the run of the texts (the count counted in oldSize) when the block
    // size changes to newSize: a run that reaches the container's end still does, else it keeps
    // its byte length (fraction dropped). The count unchanged when either size is not usable.
    std::string ConvertCount(const Texts& texts, int64_t oldSize, int64_t newSize) const;
    // The container the outcome chooses: device itself for the whole of it at its own block size,
    // else a partition of it over the chosen bytes in the chosen size, or in the device's own size
    // when keepBlockSize. None for an outcome that is not acceptable.
    std::shared_ptr<Container> Result(const std::shared_ptr<Container>& device, const Outcome& outcome,
                                      bool keepBlockSize) const;

    int64_t TotalBytes() const { return totalBytes; }
    int64_t BlockSize() const { return origBlockSize; }
    int64_t MaxBytes() const { return maxBytes; }
    // The most blocks of size that the bound allows; -1 when there is none.
    int64_t BoundBlocks(int64_t size) const;

    // The block size a text gives, or 0 when it is not a usable one (not a number, 0, negative,
    // 2 GiB or more).
    static int64_t SizeOf(const std::string& sizeText);

private:
    struct Pass;
    bool onePass(Texts& texts, Field focused, Pass& pass, int64_t size) const;
    // The most blocks of size that a run from startBytes (inside the container) may have.
    int64_t mostBlocks(int64_t startBytes, int64_t size) const;

    int64_t totalBytes;
    int64_t origBlockSize;
    int64_t maxBytes;
    bool acceptFullRange;
    bool partialLastBlock;
    bool partialBound;
};

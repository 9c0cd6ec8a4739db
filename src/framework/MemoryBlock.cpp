/*
 * Holds a run of bytes with a byte order of its own, and reads or writes integers, floating-point
 * values and text at any offset in it. Access goes through one range check, which throws before a
 * byte is touched, and multi-byte numbers pass through one reader and one writer that apply the
 * byte order. Large allocations are served here too, as whole huge pages, with a small store of
 * freed mappings shared by all threads under a lock.
 */
#include "framework/MemoryBlock.h"

#include "framework/RuntimeException.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// What freed large blocks may keep mapped for the next ones, at most.
constexpr size_t kKeptMost = 4;
// Counted in mapped bytes, after rounding, so eight huge pages fill it even when fewer than four
// blocks are kept.
constexpr size_t kKeptBytesMost = size_t(16) << 20;

// Rounds up to whole huge pages: 3 MiB gives 4 MiB, and exactly 2 MiB stays 2 MiB. Allocation and
// release must both use it, since the result is the size a kept block is found by and the length
// that is unmapped.
size_t MappedBytes(size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// bytes is the sum of the sizes in blocks; both change together while lock is held.
struct KeptBlocks {
    std::mutex lock;
    std::vector<std::pair<void*, size_t>> blocks;
    size_t bytes = 0;
};

KeptBlocks& Kept()
{
    // Never destroyed: blocks may be freed while the program exits.
    static auto* kept = new KeptBlocks;
    return *kept;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define DRAVIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRAVIK_ADDRESS_SANITIZER 1
#endif
#endif

// The result starts on a huge page boundary and must go back to ReleaseLarge with the same bytes,
// from which the mapped size is worked out again.
void* MemoryBlock::AllocateLarge(size_t bytes)
{
#ifdef DRAVIK_ADDRESS_SANITIZER
    // The sanitizer sees past a block's end only in memory it hands out itself.
    return ::operator new(bytes, std::align_val_t(kHugePage));
#else
    const size_t mapped = MappedBytes(bytes);
    {
        KeptBlocks& kept = Kept();
        std::lock_guard<std::mutex> hold(kept.lock);
        for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
            // Only an exact match will do: the release computes the size from the request, so the
            // surplus of a larger block would never be unmapped.
            if (it->second == mapped) {
                // A reused block still holds its former contents, while a fresh mapping reads as
                // zeros.
                void* at = it->first;
                kept.bytes -= mapped;
                kept.blocks.erase(it);
                return at;
            }
        }
    }
    // A huge page starts on a multiple of its size: map one more, then give back what lies
    // before and after the aligned part.
    void* raw = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    // For 4 MiB mapped, 6 MiB are asked for. If they start at 5 MiB, aligned is 6 MiB: 1 MiB is
    // given back before it and 1 MiB after, from 10 MiB on. A start already aligned gives back the
    // whole extra huge page at the end.
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (const size_t after = kHugePage - (aligned - start); after > 0)
        ::munmap(reinterpret_cast<void*>(aligned + mapped), after);
    // Without huge pages (switched off, or none free) the block is ordinary memory.
    ::madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
#endif
}

void MemoryBlock::ReleaseLarge(void* at, size_t bytes) noexcept
{
#ifdef DRAVIK_ADDRESS_SANITIZER
    (void)bytes;
    ::operator delete(at, std::align_val_t(kHugePage));
#else
    const size_t mapped = MappedBytes(bytes);
    {
        KeptBlocks& kept = Kept();
        std::lock_guard<std::mutex> hold(kept.lock);
        // Both limits must hold: four blocks of 4 MiB fill them together, and a block of 18 MiB is
        // never kept. What is not kept is unmapped after the lock is released, so other threads
        // need not wait for that system call.
        if (kept.blocks.size() < kKeptMost && kept.bytes + mapped <= kKeptBytesMost) {
            kept.blocks.emplace_back(at, mapped);
            kept.bytes += mapped;
            return;
        }
    }
    ::munmap(at, mapped);
#endif
}

MemoryBlock::MemoryBlock(size_t size, bool littleEndian)
    : bytes_(size, 0)
    , littleEndian_(littleEndian)
{
}

MemoryBlock::MemoryBlock(size_t size, bool littleEndian, Unfilled)
    : bytes_(size)
    , littleEndian_(littleEndian)
{
}

MemoryBlock::MemoryBlock(const void* data, size_t size, bool littleEndian)
    : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)
    , littleEndian_(littleEndian)
{
}

MemoryBlock MemoryBlock::FromString(std::string_view bytes, bool littleEndian)
{
    return MemoryBlock(bytes.data(), bytes.size(), littleEndian);
}

// Bytes added by growing are zeros. Pointers taken from Ptr earlier must not be used afterwards,
// as the storage may have moved.
void MemoryBlock::Resize(size_t size)
{
    bytes_.resize(size, 0);
}

// Subtracts instead of adding, because offset + count could wrap: in 16 bytes, offset 8 with count
// SIZE_MAX would sum to 7 and seem to fit. An offset equal to the size passes with count 0.
void MemoryBlock::Check(size_t offset, size_t count) const
{
    if (offset > bytes_.size() || count > bytes_.size() - offset)
        throw OutOfBoundsException("memory block access at " + std::to_string(offset) + "+" + std::to_string(count)
                                   + " outside " + std::to_string(bytes_.size()) + " bytes");
}

uint8_t* MemoryBlock::Ptr(size_t offset, size_t count)
{
    Check(offset, count);
    return bytes_.data() + offset;
}

const uint8_t* MemoryBlock::Ptr(size_t offset, size_t count) const
{
    Check(offset, count);
    return bytes_.data() + offset;
}

// Takes the most significant byte first, from the far end when little-endian: bytes 34 12 (hex)
// give 0x1234 there and 0x3412 otherwise. The width is checked before its cast, which would turn a
// negative one into a huge count.
uint64_t MemoryBlock::UIntN(size_t offset, int width) const
{
    if (width < 1 || width > 8)
        throw OutOfBoundsException("integer width " + std::to_string(width));
    const uint8_t* p = Ptr(offset, size_t(width));
    uint64_t v = 0;
    if (littleEndian_) {
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | p[i];
    } else {
        for (int i = 0; i < width; ++i)
            v = (v << 8) | p[i];
    }
    return v;
}

// Bits above the width are dropped silently: 0x12345678 in three bytes is stored as 78 56 34
// little-endian, or 34 56 78 big-endian.
void MemoryBlock::SetUIntN(size_t offset, int width, uint64_t v)
{
    if (width < 1 || width > 8)
        throw OutOfBoundsException("integer width " + std::to_string(width));
    uint8_t* p = Ptr(offset, size_t(width));
    for (int i = 0; i < width; ++i) {
        uint8_t b = uint8_t(v >> (8 * i));
        p[littleEndian_ ? i : width - 1 - i] = b;
    }
}

uint8_t MemoryBlock::UInt8(size_t offset) const { return *Ptr(offset, 1); }
int8_t MemoryBlock::Int8(size_t offset) const { return int8_t(UInt8(offset)); }
uint16_t MemoryBlock::UInt16(size_t offset) const { return uint16_t(UIntN(offset, 2)); }
int16_t MemoryBlock::Int16(size_t offset) const { return int16_t(UInt16(offset)); }
// Never sign-extended: FF FF FF reads as 16777215.
uint32_t MemoryBlock::UInt24(size_t offset) const { return uint32_t(UIntN(offset, 3)); }
uint32_t MemoryBlock::UInt32(size_t offset) const { return uint32_t(UIntN(offset, 4)); }
int32_t MemoryBlock::Int32(size_t offset) const { return int32_t(UInt32(offset)); }
uint64_t MemoryBlock::UInt64(size_t offset) const { return UIntN(offset, 8); }
int64_t MemoryBlock::Int64(size_t offset) const { return int64_t(UInt64(offset)); }

// Goes through the integer reader so that the byte order applies, then copies the bit pattern
// unchanged instead of converting the number.
float MemoryBlock::Single(size_t offset) const
{
    uint32_t bits = UInt32(offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double MemoryBlock::Double(size_t offset) const
{
    uint64_t bits = UInt64(offset);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void MemoryBlock::SetUInt8(size_t offset, uint8_t v) { *Ptr(offset, 1) = v; }
void MemoryBlock::SetUInt16(size_t offset, uint16_t v) { SetUIntN(offset, 2, v); }
void MemoryBlock::SetUInt24(size_t offset, uint32_t v) { SetUIntN(offset, 3, v); }
void MemoryBlock::SetUInt32(size_t offset, uint32_t v) { SetUIntN(offset, 4, v); }
void MemoryBlock::SetUInt64(size_t offset, uint64_t v) { SetUIntN(offset, 8, v); }

void MemoryBlock::SetSingle(size_t offset, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    SetUInt32(offset, bits);
}

void MemoryBlock::SetDouble(size_t offset, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    SetUInt64(offset, bits);
}

std::string MemoryBlock::StringValue(size_t offset, size_t length) const
{
    const uint8_t* p = Ptr(offset, length);
    return std::string(reinterpret_cast<const char*>(p), length);
}

// Writes no terminating zero. Empty input returns before the range check, so any offset is
// accepted with it.
void MemoryBlock::SetStringValue(size_t offset, std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::memcpy(Ptr(offset, bytes.size()), bytes.data(), bytes.size());
}

// Ends before the first zero byte, or at the block's end when there is none: in 41 42 00 43,
// offset 0 gives "AB" and offset 3 gives "C". An offset equal to the size gives an empty string;
// one beyond it throws.
std::string MemoryBlock::CString(size_t offset) const
{
    Check(offset, 0);
    const uint8_t* start = bytes_.data() + offset;
    size_t limit = bytes_.size() - offset;
    const void* zero = std::memchr(start, 0, limit);
    size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - start) : limit;
    return std::string(reinterpret_cast<const char*>(start), length);
}

// The result is a copy with the same byte order, so later changes to either block do not show in
// the other.
MemoryBlock MemoryBlock::Mid(size_t offset, size_t length) const
{
    return MemoryBlock(Ptr(offset, length), length, littleEndian_);
}

void MemoryBlock::Fill(uint8_t value, size_t offset, size_t count)
{
    // SIZE_MAX stands for the rest of the block: 12 bytes from offset 4 of 16. The check comes
    // first, as the subtraction would wrap for an offset past the end.
    if (count == SIZE_MAX) {
        Check(offset, 0);
        count = bytes_.size() - offset;
    }
    if (count)
        std::memset(Ptr(offset, count), value, count);
}

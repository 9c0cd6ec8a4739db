#pragma once
// Bytes with a selectable byte order and bounds-checked typed access at byte offsets.
// Every access outside the block raises OutOfBoundsException; nothing reads or writes past it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <new>
#include <utility>
#include <vector>

class MemoryBlock {
public:
    // Asks for a block whose bytes the caller overwrites at once (a read fills it): it is not
    // cleared first.
    struct Unfilled {};

    MemoryBlock() = default;
    explicit MemoryBlock(size_t size, bool littleEndian = true);
    MemoryBlock(size_t size, bool littleEndian, Unfilled);
    MemoryBlock(const void* data, size_t size, bool littleEndian = true);
    static MemoryBlock FromString(std::string_view bytes, bool littleEndian = true);

    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }
    // Grows with zeros or shrinks, keeping the bytes in front.
    void Resize(size_t size);

    bool LittleEndian() const { return littleEndian_; }
    void SetLittleEndian(bool little) { littleEndian_ = little; }

    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    // Pointer to count bytes at offset, after checking that they lie inside the block.
    uint8_t* Ptr(size_t offset, size_t count);
    const uint8_t* Ptr(size_t offset, size_t count) const;

    uint8_t UInt8(size_t offset) const;
    int8_t Int8(size_t offset) const;
    uint16_t UInt16(size_t offset) const;
    int16_t Int16(size_t offset) const;
    uint32_t UInt24(size_t offset) const;
    uint32_t UInt32(size_t offset) const;
    int32_t Int32(size_t offset) const;
    uint64_t UInt64(size_t offset) const;
    int64_t Int64(size_t offset) const;
    float Single(size_t offset) const;
    double Double(size_t offset) const;
    // Unsigned integer of 1 to 8 bytes in the block's byte order.
    uint64_t UIntN(size_t offset, int width) const;

    void SetUInt8(size_t offset, uint8_t v);
    void SetInt8(size_t offset, int8_t v) { SetUInt8(offset, uint8_t(v)); }
    void SetUInt16(size_t offset, uint16_t v);
    void SetInt16(size_t offset, int16_t v) { SetUInt16(offset, uint16_t(v)); }
    void SetUInt24(size_t offset, uint32_t v);
    void SetUInt32(size_t offset, uint32_t v);
    void SetInt32(size_t offset, int32_t v) { SetUInt32(offset, uint32_t(v)); }
    void SetUInt64(size_t offset, uint64_t v);
    void SetInt64(size_t offset, int64_t v) { SetUInt64(offset, uint64_t(v)); }
    void SetSingle(size_t offset, float v);
    void SetDouble(size_t offset, double v);
    void SetUIntN(size_t offset, int width, uint64_t v);

    // The bytes at offset as a string (no terminator handling).
    std::string StringValue(size_t offset, size_t length) const;
    void SetStringValue(size_t offset, std::string_view bytes);
    // Bytes up to the first zero byte (or the end of the block).
    std::string CString(size_t offset) const;

    MemoryBlock Mid(size_t offset, size_t length) const;
    std::string ToString() const { return std::string(bytes_.begin(), bytes_.end()); }
    void Fill(uint8_t value, size_t offset = 0, size_t count = SIZE_MAX);

    bool operator==(const MemoryBlock& other) const { return bytes_ == other.bytes_; }

    // Blocks of LargeFrom() bytes or more (the chunks of block operations and transfers) lie in
    // memory of their own, in whole huge pages where the system grants them: the kernel copies a
    // read from the page cache into them about a tenth faster than into small pages, and the few
    // of them a run needs are kept for the next one instead of being mapped and cleared again.
    static constexpr size_t LargeFrom() { return size_t(1) << 20; }

private:
    void Check(size_t offset, size_t count) const;

    static void* AllocateLarge(size_t bytes);
    static void ReleaseLarge(void* at, size_t bytes) noexcept;

    // Leaves new bytes as they are unless a value is given, so an Unfilled block costs no clearing.
    // A block of kAlignFrom bytes or more starts on a cache line: the kernel copies a read from
    // the page cache about a fifth more slowly into a buffer that does not.
    template <typename T>
    struct UnclearedAllocator : std::allocator<T> {
        static constexpr size_t kAlignFrom = 4096;
        static constexpr std::align_val_t kLine{64};

        template <typename U>
        struct rebind {
            using other = UnclearedAllocator<U>;
        };
        UnclearedAllocator() = default;
        template <typename U>
        UnclearedAllocator(const UnclearedAllocator<U>&) noexcept
        {
        }
        T* allocate(size_t n)
        {
            if (n > SIZE_MAX / sizeof(T))
                throw std::bad_array_new_length();
            if (n * sizeof(T) < kAlignFrom)
                return std::allocator<T>::allocate(n);
            if (n * sizeof(T) >= LargeFrom())
                return static_cast<T*>(AllocateLarge(n * sizeof(T)));
            return static_cast<T*>(::operator new(n * sizeof(T), kLine));
        }
        void deallocate(T* at, size_t n) noexcept
        {
            if (n * sizeof(T) < kAlignFrom)
                std::allocator<T>::deallocate(at, n);
            else if (n * sizeof(T) >= LargeFrom())
                ReleaseLarge(at, n * sizeof(T));
            else // the unsized form: clang offers the sized one only with -fsized-deallocation
                ::operator delete(at, kLine);
        }
        template <typename U, typename... Args>
        void construct(U* at, Args&&... args)
        {
            if constexpr (sizeof...(Args) == 0)
                ::new (static_cast<void*>(at)) U;
            else
                ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    };

    std::vector<uint8_t, UnclearedAllocator<uint8_t>> bytes_;
    bool littleEndian_ = true;
};

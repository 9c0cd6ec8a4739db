/*
 * Reads numbers, texts and sums out of a block buffer at positions that scripts supply. Reads go
 * through at(), which raises for a range outside the buffer, while terminatedLength looks for a
 * closing zero byte and reports failure by its return value. CString and CStrLen try
 * terminatedLength first and then fall back to the limit or the rest of the buffer; CStrLen does
 * so without ever raising.
 */
#include "templates/scripts/ScriptData.h"

#include "core/DiskText.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"


#include <algorithm>
#include <cstring>

namespace ScriptData {

namespace {

// The count bytes at pos after the bounds test; positions from scripts may be anything.
const uint8_t* at(const MemoryBlock& data, int64_t pos, int64_t count)
{
    // Compares count with the room left instead of adding it to pos, as the sum could overflow for
    // a huge pos. With 512 bytes of data, 4 bytes at 508 pass and 5 do not; 0 bytes at 512 pass.
    if (pos < 0 || count < 0 || pos > int64_t(data.Size()) || count > int64_t(data.Size()) - pos)
        throw OutOfBoundsException("Read of " + std::to_string(count) + " bytes at " + std::to_string(pos)
                                   + " lies outside the data of " + std::to_string(data.Size()) + " bytes");
    return data.Data() + pos;
}

// The length of the zero-terminated text at pos; none when no zero byte ends it inside the buffer.
bool terminatedLength(const MemoryBlock& data, int64_t pos, int64_t& length)
{
    if (pos < 0 || pos >= int64_t(data.Size()))
        return false;
    const uint8_t* start = data.Data() + pos;
    const void* zero = std::memchr(start, 0, data.Size() - size_t(pos));
    if (!zero)
        return false;
    length = static_cast<const uint8_t*>(zero) - start;
    return true;
}

} // namespace

uint64_t UInt(const MemoryBlock& data, int64_t pos, int width, Order order)
{
    const uint8_t* p = at(data, pos, width);
    uint64_t v = 0;
    // Byte k of the value is taken from the front or the back of the field. The bytes 12 34 (hex)
    // give 0x3412 as Little and 0x1234 as Big.
    for (int k = 0; k < width; ++k)
        v |= uint64_t(p[order == Order::Little ? k : width - 1 - k]) << (8 * k);
    return v;
}

int64_t Int(const MemoryBlock& data, int64_t pos, int width, Order order)
{
    uint64_t v = UInt(data, pos, width, order);
    if (width < 8) {
        uint64_t sign = uint64_t(1) << (8 * width - 1);
        // Sign extension without a branch: for width 2, 0xFFFE becomes 0x7FFE, and minus 0x8000
        // that is -2. Eight bytes fill the type and need none.
        v = (v ^ sign) - sign;
    }
    return int64_t(v);
}

std::string CString(const MemoryBlock& data, int64_t pos, int32_t max)
{
    int64_t length = 0;
    if (terminatedLength(data, pos, length)) {
        if (max > 0 && max < length)
            length = max;
        return std::string(reinterpret_cast<const char*>(data.Data() + pos), size_t(length));
    }
    // A pos past the end makes this count negative, which at() refuses.
    int64_t count = max > 0 ? max : int64_t(data.Size()) - pos;
    return std::string(reinterpret_cast<const char*>(at(data, pos, count)), size_t(count));
}

int32_t CStrLen(const MemoryBlock& data, int64_t pos, int32_t max)
{
    int64_t length = 0;
    if (terminatedLength(data, pos, length))
        return max > 0 && max < length ? max : int32_t(length);
    if (max > 0)
        return max;
    int64_t left = int64_t(data.Size()) - pos;
    return int32_t(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX));
}

std::string PString(const MemoryBlock& data, int64_t pos, int32_t n)
{
    int64_t length = *at(data, pos, 1);
    const uint8_t* text = at(data, pos + 1, length);
    // One byte of the field is the length itself: with n = 4, a length byte of 10 is cut to 3. The
    // bounds test above has already covered the full, uncut length.
    if (length >= n)
        length = std::max<int64_t>(int64_t(n) - 1, 0);
    return std::string(reinterpret_cast<const char*>(text), size_t(length));
}

std::string DString(const MemoryBlock& data, int64_t pos, int32_t n)
{
    // The length byte closes the field: for n = 32 it lies at pos + 31.
    int64_t length = *at(data, pos + int64_t(n) - 1, 1);
    return DiskText::DstringText(std::string_view(reinterpret_cast<const char*>(at(data, pos, length)), size_t(length)));
}

std::string Bytes(const MemoryBlock& data, int64_t pos, int32_t n)
{
    return std::string(reinterpret_cast<const char*>(at(data, pos, n)), size_t(n));
}

std::string String16(const MemoryBlock& data, int64_t pos, int32_t n)
{
    const char* p = reinterpret_cast<const char*>(at(data, pos, n));
    return DiskText::Utf8(DiskText::Utf16BigEndian(std::string_view(p, size_t(std::max<int32_t>(n, 0)))));
}

int32_t ByteSum(const MemoryBlock& data, int64_t pos, int32_t n)
{
    // Returns before the bounds test, so a negative n gives 0 here, whereas Bytes raises for it.
    if (n <= 0)
        return 0;
    const uint8_t* p = at(data, pos, n);
    uint32_t sum = 0;
    for (int32_t k = 0; k < n; ++k)
        sum += p[k];
    // 200 + 100 = 300 gives 44. Should the 32-bit sum wrap, its low 8 bits are still right.
    return int32_t(sum & 255);
}

} // namespace ScriptData

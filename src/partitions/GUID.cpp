/*
 * Makes, prints and parses 16-byte identifiers whose first three parts are stored low byte first
 * and whose last eight bytes are stored high byte first. Random and parsed identifiers both pass
 * through the four-number constructor, which writes that mixed layout. Text reads it back with the
 * same two byte orders, so parsing a printed identifier gives the same 16 bytes.
 */
#include "partitions/GUID.h"

#include <cctype>
#include <cstdio>
#include <random>

GUID::GUID(uint32_t first, uint16_t second, uint16_t third, uint64_t fourth)
    : mData(16, true)
{
    mData.SetUInt32(0, first);
    mData.SetUInt16(4, second);
    mData.SetUInt16(6, third);
    // The last part is written high byte first: 0xBA4B00A0C93EC93B puts BA at byte 8 and 3B at
    // byte 15.
    mData.SetLittleEndian(false);
    mData.SetUInt64(8, fourth);
    mData.SetLittleEndian(true);
}

GUID::GUID(std::string_view bytes)
    : mData(MemoryBlock::FromString(bytes))
{
}

GUID GUID::NewRandom()
{
    static std::random_device device;
    static std::mt19937_64 generator = [] {
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    uint64_t a = generator(), b = generator();
    // Version 4 in the high nibble of the third part, variant bits 10 at the top of byte 8.
    uint16_t third = uint16_t(0x4000 | (a >> 48 & 0x0FFF));
    uint64_t fourth = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    return GUID(uint32_t(a), uint16_t(a >> 32), third, fourth);
}

std::string GUID::Text() const
{
    if (mData.Size() != 16)
        return {};
    MemoryBlock le = mData;
    le.SetLittleEndian(true);
    MemoryBlock be = mData;
    be.SetLittleEndian(false);
    char text[37];
    // The 36 characters and the terminating null fill text exactly. The mask keeps bytes 10 to 15,
    // since bytes 8 and 9 are already printed as the fourth group.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", unsigned(le.UInt32(0)), unsigned(le.UInt16(4)),
                  unsigned(le.UInt16(6)), unsigned(be.UInt16(8)),
                  static_cast<unsigned long long>(be.UInt64(8) & 0xFFFFFFFFFFFFull));
    return text;
}

std::optional<GUID> GUID::FromText(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes must stand at these four places and nowhere else, which leaves exactly 32
        // hexadecimal digits, so stoull below can neither fail nor overflow.
        if (dash != (text[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))))
            return std::nullopt;
        if (!dash)
            digits += text[i];
    }
    auto part = [&digits](size_t at, size_t n) { return std::stoull(digits.substr(at, n), nullptr, 16); };
    return GUID(uint32_t(part(0, 8)), uint16_t(part(8, 4)), uint16_t(part(12, 4)), part(16, 16));
}

#include "partitions/GUID.h"

#include <random>

GUID::GUID(uint32_t first, uint16_t second, uint16_t third, uint64_t fourth)
    : mData(16, true)
{
    mData.SetUInt32(0, first);
    mData.SetUInt16(4, second);
    mData.SetUInt16(6, third);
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

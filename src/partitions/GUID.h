#pragma once
// A 16-byte identifier in the UEFI byte layout (mixed byte order). Identifiers are stored, copied
// and compared as their raw bytes; the text form serves the GPT partition types that have no name
// in the partition list.

#include "framework/MemoryBlock.h"

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

class GUID {
public:
    // Bytes 0-3 first (little-endian), 4-5 second (little-endian), 6-7 third (little-endian),
    // 8-15 fourth (big-endian): the text form XXXXXXXX-XXXX-XXXX-YYYY-YYYYYYYYYYYY in five groups.
    GUID(uint32_t first, uint16_t second, uint16_t third, uint64_t fourth);
    // Exactly the given bytes, whatever their number.
    explicit GUID(std::string_view bytes);

    // A new random identifier of version 4 (RFC 4122 variant); no machine data go into it.
    static GUID NewRandom();

    // The text form in upper case; a GUID that is not 16 bytes long gives "".
    std::string Text() const;
    // The text form in either case, five groups of 8-4-4-4-12 hexadecimal digits; none otherwise.
    static std::optional<GUID> FromText(std::string_view text);

    std::string Bytes() const { return mData.ToString(); }
    bool operator==(const GUID& other) const { return mData == other.mData; }

private:
    MemoryBlock mData;
};

/*
 * Turns a selection into display texts: the position and length in hex, short selections also as
 * integers in both byte orders, and a CRC-32 of the bytes given.
 */
#include "blockviewer/SelectionValues.h"

#include "core/Globals.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>

namespace SelectionValues {

std::string HexDigits(int64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIX64, uint64_t(value));
    return text;
}

Texts Describe(int32_t start, int32_t length, std::string_view bytes)
{
    Texts t;
    if (length == 0)
        return t;
    t.start = HexDigits(start);
    t.length = HexDigits(length);
    // When the data end inside the selection, bytes is shorter than length and no integers are
    // shown.
    if (length >= 1 && length <= 4 && bytes.size() == size_t(length)) {
        uint32_t le = 0;
        uint32_t be = 0;
        // The bytes 01 02 give le 513 and be 258.
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint32_t b = static_cast<unsigned char>(bytes[i]);
            le |= b << (8 * i);
            be = be << 8 | b;
        }
        t.le = Globals::IntStr(le);
        t.be = Globals::IntStr(be);
    }
    // zlib takes at most 4 GiB minus one a call; a selection is far below that.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()));
    t.crc = Globals::HexStr(uint32_t(crc), 4);
    return t;
}

} // namespace SelectionValues

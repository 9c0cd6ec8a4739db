#pragma once
// The texts of the block viewer's selection panel: where the hex view's selection starts and how
// long it is, the selected bytes read as unsigned little-endian and big-endian integers (one to
// four bytes), and their CRC-32.

#include <cstdint>
#include <string>
#include <string_view>

namespace SelectionValues {

struct Texts {
    std::string start;  // hexadecimal, empty for a caret
    std::string length; // hexadecimal, empty for a caret
    std::string le;     // decimal, empty unless 1 to 4 bytes are selected
    std::string be;
    std::string crc; // "$" and at least four hex digits, empty for a caret
};

// The panel for a selection of length bytes at start, whose bytes are given (cut off where the
// data end).
Texts Describe(int32_t start, int32_t length, std::string_view bytes);

// Upper-case hex digits without prefix or leading zeros (496 is "1F0").
std::string HexDigits(int64_t value);

} // namespace SelectionValues

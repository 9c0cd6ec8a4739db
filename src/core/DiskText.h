#pragma once
// On-disk texts: signature comparisons (ASCII letters without regard to case, every other byte
// exactly, as the framework compares texts) and names read from disk turned into UTF-8.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace DiskText {

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A name read from disk (a volume label) as UTF-8: valid UTF-8 sequences as they stand, every
// other byte as the Latin-1 character of its value, so that no byte is lost or replaced.
std::string Utf8WithByteFallback(std::string_view bytes);

} // namespace DiskText

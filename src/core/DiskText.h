#pragma once
// Comparisons of on-disk signature texts: ASCII letters without regard to case, every other byte
// exactly, as the framework compares texts.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace DiskText {

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace DiskText

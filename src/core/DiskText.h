#pragma once
// On-disk texts: signature comparisons (ASCII letters without regard to case, every other byte
// exactly, as the framework compares texts) and names read from disk turned into UTF-8.

#include <algorithm>
#include <cctype>
#include <optional>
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

// Appends one code point as UTF-8; a lone surrogate is written as its own three bytes, so a caller
// that wants it shown otherwise tests for it first.
void AppendUtf8(std::string& out, char32_t cp);

// The code points as UTF-8, with the replacement character for a lone surrogate.
std::string Utf8(std::u32string_view text);

// The characters of an OSTA compressed Unicode text: its first byte, the compression id, says 8
// (one byte a character) or 16 (two bytes, big-endian, a surrogate pair joined into one code
// point); the rest are the characters. Zero characters stay when keepZeros is set (a dstring
// counts its characters) and are left out otherwise (a field padded with zeros). None for an
// unknown compression id or no bytes at all.
std::optional<std::u32string> CompressedUnicode(std::string_view bytes, bool keepZeros);

// The used bytes of a dstring field as text: compressed Unicode decoded to UTF-8 where its
// compression id is known, else the bytes as they stand.
std::string DstringText(std::string_view bytes);

// Big-endian UTF-16 code units (the UCS-2 of Joliet and of compressed Unicode), a surrogate pair
// joined into one code point; an odd last byte is left out.
std::u32string Utf16BigEndian(std::string_view bytes);

// A name in a FAT volume's OEM code page as UTF-8. FAT records no code page, so the page is the
// one in which the name reads as the capital letters that FAT names are made of: code page 850
// where it reads more of the name's bytes above $7F as capitals than code page 437, else 437.
std::string OemText(std::string_view bytes);
// The name of a FAT directory entry (its first 8 or 11 bytes) as OemText reads it: a first byte
// $05 stands for the letter $E5, and a first byte $E5 marks the entry deleted and reads as "?".
std::string FatEntryName(std::string_view bytes);

// The 17-byte date of an ISO 9660 volume descriptor (16 digits and the zone in 15-minute steps):
// "YYYY-MM-DD HH:MM:SS.CC (UTC+HH:MM)"; "not specified" where the digits are all "0" or all zero
// bytes; none where they are no date (fewer than 17 bytes, or a byte that is no digit).
std::optional<std::string> IsoVolumeDate(std::string_view bytes);

} // namespace DiskText

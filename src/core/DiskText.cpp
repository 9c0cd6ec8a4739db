/*
 * Turns text bytes read from disk into UTF-8, going through code points where the source is
 * UTF-16, compressed Unicode or an OEM page. AppendUtf8 is the encoder that Utf8 and OemText
 * share; Utf16BigEndian feeds CompressedUnicode, which in turn feeds DstringText. The functions
 * keep no state between calls, and the two page tables are constant. Bad input is answered by a
 * substitute character, the raw bytes or an empty optional, depending on the function, and not by
 * an exception of its own.
 */
#include "core/DiskText.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of the bytes: 0 for a stray continuation
// byte, a cut-off or overlong sequence, a surrogate or a code point beyond U+10FFFF.
size_t Utf8SequenceLength(std::string_view bytes)
{
    // Reads the first byte untested, so the caller must pass at least one byte.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;
    size_t length;
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and
    // 0x07 for 4.
    uint32_t code = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Overlong forms show up here, once the value is known: C0 80 decodes to 0, below the 0x80
    // that a two-byte sequence must reach.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

namespace DiskText {

std::string Utf8WithByteFallback(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        // A length of 0 falls through to the single-byte path, so each pass removes at least one
        // byte and the loop ends.
        if (const size_t length = Utf8SequenceLength(bytes)) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[0]);
        // The byte is 0x80 or more here, since ASCII has been accepted as a sequence of length 1,
        // so two bytes are enough: a stray E9 becomes C3 A9.
        text += char(0xC0 | byte >> 6);
        text += char(0x80 | (byte & 0x3F));
        bytes.remove_prefix(1);
    }
    return text;
}

} // namespace DiskText

namespace {

// The upper halves of the two OEM code pages, from $80 to $FF.
constexpr char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

constexpr char16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8,
    0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF,
    0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2,
    0x25A0, 0x00A0};

// The capital letters of both pages' upper halves: Latin-1 capitals and the Greek ones of 437.
bool IsCapital(char16_t c)
{
    // 0xD7 lies inside the Latin-1 capital range but is the multiplication sign, which code page
    // 850 holds at byte 0x9E; counting it would tilt the choice of page.
    return (c >= 0xC0 && c <= 0xDE && c != 0xD7) || c == 0x0393 || c == 0x03A3 || c == 0x03A6 || c == 0x0398
           || c == 0x03A9;
}

// Bytes below 0x80 are skipped because OemText reads them alike whichever page is chosen, so they
// say nothing about the page.
int Capitals(std::string_view bytes, const char16_t (&page)[128])
{
    int n = 0;
    for (char b : bytes)
        if (static_cast<unsigned char>(b) >= 0x80 && IsCapital(page[static_cast<unsigned char>(b) - 0x80]))
            ++n;
    return n;
}

bool IsSurrogate(char32_t cp)
{
    return cp >= 0xD800 && cp < 0xE000;
}

} // namespace

namespace DiskText {

// The value must not exceed U+10FFFF, which is not tested here; the last branch takes everything
// from 0x10000 up. U+2592 goes through the three-byte branch and gives E2 96 92.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string Utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        AppendUtf8(out, IsSurrogate(cp) ? U'\uFFFD' : cp);
    return out;
}

std::u32string Utf16BigEndian(std::string_view bytes)
{
    std::u32string text;
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the upper
    // bits. Index i + 1 must be in range, which both callers test beforehand.
    const auto unit = [&bytes](size_t i) {
        return char32_t(static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
    };
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        char32_t cp = unit(i);
        // A pair needs four bytes from i on. D8 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // U+1F600, and the extra step of 2 keeps the low half from being read again. A half
        // without its partner stays in the text as it is.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 4 <= bytes.size()) {
            if (const char32_t low = unit(i + 2); low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text += cp;
    }
    return text;
}

std::optional<std::u32string> CompressedUnicode(std::string_view bytes, bool keepZeros)
{
    if (bytes.empty())
        return std::nullopt;
    const auto id = static_cast<unsigned char>(bytes[0]);
    std::u32string text;
    if (id == 8) {
        for (char c : bytes.substr(1))
            text += char32_t(static_cast<unsigned char>(c));
    } else if (id == 16) {
        text = Utf16BigEndian(bytes.substr(1));
    } else {
        return std::nullopt;
    }
    if (!keepZeros)
        std::erase(text, U'\0');
    return text;
}

// Zeros are kept, so a padded field must be cut to its used length before the call. In the
// fallback the first byte stays in the result, which then need not be valid UTF-8.
std::string DstringText(std::string_view bytes)
{
    if (const std::optional<std::u32string> chars = CompressedUnicode(bytes, true))
        return Utf8(*chars);
    return std::string(bytes);
}

std::string OemText(std::string_view bytes)
{
    // One page serves the whole name, and a tie goes to 437. Byte 0xB5 is U+00C1 in 850 but a
    // box-drawing character in 437, so alone it selects 850; byte 0x80 is the same capital in both
    // and leaves 437.
    const char16_t(&page)[128] = Capitals(bytes, kCp850) > Capitals(bytes, kCp437) ? kCp850 : kCp437;
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        AppendUtf8(out, byte < 0x80 ? char32_t(byte) : char32_t(page[byte - 0x80]));
    }
    return out;
}

std::string FatEntryName(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    const auto first = static_cast<unsigned char>(bytes[0]);
    // $E5 is the mark of a deleted entry, written over the name's first letter, which is lost.
    if (first == 0xE5)
        return "?" + OemText(bytes.substr(1));
    // The letter is put back before decoding so that it counts in the choice of page: in 850 0xE5
    // is the capital U+00D5, in 437 a small sigma.
    if (first == 0x05)
        return OemText("\xE5" + std::string(bytes.substr(1)));
    return OemText(bytes);
}

std::optional<std::string> IsoVolumeDate(std::string_view bytes)
{
    if (bytes.size() < 17)
        return std::nullopt;
    const std::string_view digits = bytes.substr(0, 16);
    // This has to come before the digit test, which would refuse zero bytes. The explicit length 1
    // matters too: a plain "\0" would make an empty set, and an all-zero field would not be
    // recognised.
    if (digits.find_first_not_of('0') == std::string_view::npos ||
        digits.find_first_not_of(std::string_view("\0", 1)) == std::string_view::npos)
        return "not specified";
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // The zone byte is signed: 0xEC is -20, giving -300 minutes.
    const int zone = int8_t(bytes[16]) * 15;
    char text[64];
    // The precisions bound each read, as the digits have no terminating zero of their own.
    std::snprintf(text, sizeof text, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s.%.2s (UTC%+03d:%02d)", digits.data(),
                  digits.data() + 4, digits.data() + 6, digits.data() + 8, digits.data() + 10, digits.data() + 12,
                  digits.data() + 14, zone / 60, (zone < 0 ? -zone : zone) % 60);
    return std::string(text);
}

} // namespace DiskText

/*
 * Converts between raw bytes, hex digits and Latin-1 text, and finds a monospaced font by
 * measuring sample strings. The conversions keep no state; parsing first collects and checks the
 * digits, then pairs them. The font search works on the caller's metrics object, whose current
 * font changes as candidates are measured.
 */
#include "hexedit/HexEditCanvasStatics.h"

#include "hexedit/HexFontMetrics.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

namespace HexEditCanvasStatics {

std::optional<std::string> Latin1Bytes(const QString& text)
{
    std::string bytes;
    bytes.reserve(size_t(text.size()));
    for (QChar c : text) {
        // Checked before the cast to char, which would silently drop the high bits.
        if (c.unicode() > 0xFF)
            return std::nullopt;
        bytes += char(c.unicode());
    }
    return bytes;
}

QString Latin1Text(std::string_view bytes)
{
    return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string ConvertTextToBinary(std::string_view text)
{
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (IsBlank(c))
            continue;
        if (HexDigitValue(c) < 0)
            return {};
        digits += c;
    }
    if (digits.size() % 2 != 0)
        return {};
    std::string bytes(digits.size() / 2, '\0');
    // The high digit comes first: "4F" gives 4 * 16 + 15 = 79.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(HexDigitValue(digits[2 * i]) * 16 + HexDigitValue(digits[2 * i + 1]));
    return bytes;
}

std::string DataToHex(std::string_view data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative table index.
        auto b = uint8_t(data[i]);
        hex[2 * i] = digits[b >> 4];
        hex[2 * i + 1] = digits[b & 15];
    }
    return hex;
}

bool IsFontMonoSpaced(const std::string& fontName, int32_t size, HexFontMetrics& metrics)
{
    // A rejected font returns before SetFont, so the metrics keep their previous font.
    if (!metrics.IsRomanFont(fontName))
        return false;
    metrics.SetFont(fontName, size);
    // The cast truncates, so 57.2 and 57.9 match but 57.9 and 58.1 do not.
    auto whole = [&](const char* text) { return int64_t(metrics.TextWidth(QString::fromLatin1(text))); };
    int64_t first = whole("1i1lill.");
    return first == whole("wmw-zpr#") && first == whole("        ");
}

void GetReasonableFonts(int32_t size, std::vector<std::string>& list, HexFontMetrics& metrics)
{
    list.clear();
    for (const std::string& name : metrics.InstalledFonts()) {
        if (IsFontMonoSpaced(name, size, metrics)) {
            list.push_back(name);
            // Stopping here leaves the metrics set to the font just listed.
            return;
        }
    }
}

} // namespace HexEditCanvasStatics

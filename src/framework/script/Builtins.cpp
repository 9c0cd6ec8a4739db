/*
 * Maps function names to numbers and does the text and number work behind many of them. Text is
 * handled as bytes; only ChrText and AscText deal in UTF-8 sequences. Script positions count from
 * 1, while FindText, which serves InStrText, ReplaceText and SplitText, works with offsets from 0,
 * so these three match without regard to letter case. Out-of-range positions and counts are
 * clamped or give an empty string or 0 instead of raising an error. Nothing here keeps state
 * between calls.
 */
#include "framework/script/Builtins.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Builtins {

namespace {

// The index of a name is its number, as Find returns it and Name takes it, so the order here must
// match the numbering that ends in Count. The assertion checks only how many there are.
const char* const kNames[] = {"len", "left", "mid", "right", "instr", "replace", "replaceall", "uppercase",
                              "lowercase", "trim", "ltrim", "rtrim", "str", "val", "cstr", "hex", "chr", "asc",
                              "abs", "min", "max", "floor", "ceil", "round", "sqrt", "ubound", "append", "split",
                              "join", "countfields", "nthfield", "format", "input"};
static_assert(sizeof kNames / sizeof kNames[0] == Count);

char Low(char c)
{
    // The cast keeps bytes from 0x80 up from reaching tolower as negative values, for which its
    // behaviour is undefined.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool IsBlank(char c)
{
    // A zero byte counts as blank, so TrimText also strips zero padding.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

// Position of find in s from byte offset from, ignoring ASCII letter case; npos when absent.
size_t FindText(const std::string& s, const std::string& find, size_t from)
{
    // Empty text is found right at from, even at the very end of s, but not beyond it.
    if (find.empty())
        return from <= s.size() ? from : std::string::npos;
    for (size_t i = from; i + find.size() <= s.size(); ++i) {
        size_t k = 0;
        while (k < find.size() && Low(s[i + k]) == Low(find[k]))
            ++k;
        if (k == find.size())
            return i;
    }
    return std::string::npos;
}

} // namespace

// Compares exactly, so the caller must pass the name in lower case; -1 means no such name.
int Find(const std::string& lowered)
{
    for (int i = 0; i < Count; ++i)
        if (lowered == kNames[i])
            return i;
    return -1;
}

// Does no range check: id must be from 0 to Count - 1, so the -1 of a failed Find must not get
// here.
const char* Name(int id)
{
    return kNames[id];
}

int CompareText(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII. When one text is the
        // beginning of the other, the shorter one comes first.
        unsigned char x = static_cast<unsigned char>(Low(a[i])), y = static_cast<unsigned char>(Low(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string ToUpper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string ToLower(std::string s)
{
    for (char& c : s)
        c = Low(c);
    return s;
}

// A negative length means the rest of the text. A start below 1 becomes 1 without shortening the
// length: start -2 and length 3 on "abcdef" give "abc".
std::string MidText(const std::string& s, int64_t start, int64_t length)
{
    if (start < 1)
        start = 1;
    if (static_cast<uint64_t>(start) > s.size() || length == 0)
        return {};
    size_t from = static_cast<size_t>(start - 1);
    size_t n = length < 0 ? std::string::npos : static_cast<size_t>(length);
    return s.substr(from, n);
}

std::string LeftText(const std::string& s, int64_t n)
{
    // The negative case must be settled first: the unsigned comparison would turn -1 into a huge
    // count and return the whole text.
    return n <= 0 ? std::string() : s.substr(0, static_cast<size_t>(std::min<uint64_t>(n, s.size())));
}

std::string RightText(const std::string& s, int64_t n)
{
    if (n <= 0)
        return {};
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, s.size()));
    return s.substr(s.size() - k);
}

int64_t InStrText(int64_t start, const std::string& s, const std::string& find)
{
    if (start < 1)
        start = 1;
    // A start just past the last byte is let through, so empty find text is still found there:
    // start 4 in "abc" returns 4, start 5 returns 0.
    if (static_cast<uint64_t>(start - 1) > s.size())
        return 0;
    size_t at = FindText(s, find, static_cast<size_t>(start - 1));
    return at == std::string::npos ? 0 : static_cast<int64_t>(at) + 1;
}

std::string ReplaceText(const std::string& s, const std::string& find, const std::string& with, bool all)
{
    // Empty find text would match at the same offset again and again, and the loop would not end.
    if (find.empty())
        return s;
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = FindText(s, find, from);
        if (at == std::string::npos)
            break;
        out.append(s, from, at - from);
        out += with;
        // The search goes on behind the match in s, not in the output, so inserted text is not
        // searched again: replacing all "a" by "aa" in "aba" gives "aabaa" and stops.
        from = at + find.size();
        if (!all)
            break;
    }
    out.append(s, from, std::string::npos);
    return out;
}

std::string TrimText(const std::string& s, bool left, bool right)
{
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && IsBlank(s[b]))
            ++b;
    if (right)
        while (e > b && IsBlank(s[e - 1]))
            --e;
    return s.substr(b, e - b);
}

double ValText(const std::string& text)
{
    std::string s = TrimText(text, true, false);
    // Digits are read up to the first one that does not fit the base: "&b102" gives 2, and "&h"
    // alone gives 0.
    if (s.size() >= 2 && s[0] == '&' && (Low(s[1]) == 'h' || Low(s[1]) == 'b')) {
        int base = Low(s[1]) == 'h' ? 16 : 2;
        uint64_t v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            int c = Low(s[i]);
            int d = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99);
            if (d >= base)
                break;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        // Going through the signed type makes a full 64-bit pattern negative: "&hFFFFFFFFFFFFFFFF"
        // gives -1.
        return static_cast<double>(static_cast<int64_t>(v));
    }
    // Only a decimal number: no hexadecimal floats, no "inf" or "nan" words.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t digits = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'))
        ++i;
    if (i == digits)
        return 0;
    if (i < s.size() && Low(s[i]) == 'e') {
        // The exponent is taken only if a digit follows, so "12e+" stops before the "e" and gives
        // 12.
        size_t e = i + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-'))
            ++e;
        if (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) {
            i = e;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
                ++i;
        }
    }
    // The scan above lets several points through; strtod stops at the second, so "1.2.3" gives
    // 1.2.
    return std::strtod(s.substr(0, i).c_str(), nullptr);
}

std::string HexText(int64_t v, ScriptType t)
{
    int bits = ScriptTypes::Bits(t);
    uint64_t u = static_cast<uint64_t>(v);
    // Cuts the sign extension down to the type's width: -1 in 8 bits gives "FF", not sixteen
    // digits. A width of 64 is left out because shifting by 64 is undefined.
    if (bits > 0 && bits < 64)
        u &= (uint64_t(1) << bits) - 1;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(u));
    return buf;
}

// Encodes the code point as one to four UTF-8 bytes, the lead byte holding the top bits and each
// following byte six more: 0x20AC becomes E2 82 AC. A code outside the Unicode range gives empty
// text.
std::string ChrText(int64_t code)
{
    std::string out;
    if (code < 0 || code > 0x10FFFF)
        return out;
    uint32_t c = static_cast<uint32_t>(code);
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

int64_t AscText(const std::string& s)
{
    if (s.empty())
        return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // The number of bytes that should follow the lead byte. If the text ends before them, the
    // first byte is returned by itself.
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || s.size() <= static_cast<size_t>(extra))
        return c;
    // Strips the length marker from the lead byte. For E2 82 AC, extra is 2 and the mask 0x0F: 2,
    // then 0x82, then 0x20AC.
    uint32_t v = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return c;  // not UTF-8: the byte itself
        v = (v << 6) | (b(k) & 0x3F);
    }
    return v;
}

std::vector<std::string> SplitText(const std::string& s, const std::string& delimiter)
{
    std::vector<std::string> out;
    // Without a delimiter the text falls apart into single bytes, so a multibyte UTF-8 character
    // is split up.
    if (delimiter.empty()) {
        for (char c : s)
            out.emplace_back(1, c);
        return out;
    }
    if (s.empty())
        return out;
    size_t from = 0;
    for (;;) {
        size_t at = FindText(s, delimiter, from);
        if (at == std::string::npos)
            break;
        out.push_back(s.substr(from, at - from));
        from = at + delimiter.size();
    }
    // What follows the last delimiter is a field even when empty: "a,b," gives "a", "b" and "".
    // Only an empty text has no fields.
    out.push_back(s.substr(from));
    return out;
}

int64_t CountFieldsText(const std::string& s, const std::string& delimiter)
{
    if (s.empty())
        return 0;
    // An empty delimiter makes the whole text one field here and in NthFieldText, unlike
    // SplitText, which would return its bytes.
    return delimiter.empty() ? 1 : static_cast<int64_t>(SplitText(s, delimiter).size());
}

std::string NthFieldText(const std::string& s, const std::string& delimiter, int64_t n)
{
    if (n < 1)
        return {};
    if (delimiter.empty())
        return n == 1 ? s : std::string();
    std::vector<std::string> fields = SplitText(s, delimiter);
    return static_cast<uint64_t>(n) <= fields.size() ? fields[static_cast<size_t>(n - 1)] : std::string();
}

// Reads the picture twice: first to learn how many digits and which signs it asks for, then to
// copy its literal characters around the finished number. With "#,##0.0#", 1234.5 is printed as
// "1234.50", loses the spare zero and becomes "1,234.5".
std::string FormatNumber(double v, const std::string& picture)
{
    if (!std::isfinite(v))
        return ScriptTypes::DoubleText(v);
    if (picture.empty())
        return ScriptTypes::DoubleText(v);
    // Read the picture: the digits before and after the point, grouping, sign and percent.
    int minInt = 0, minFrac = 0, maxFrac = 0;
    bool point = false, group = false, percent = false, sign = false, plus = false;
    for (size_t i = 0; i < picture.size(); ++i) {
        char c = picture[i];
        // Skips the escaped character, so that it does not count as a digit place or sign; the
        // second pass copies it as it is.
        if (c == '\\') {
            ++i;
        } else if (c == '0') {
            if (point) {
                ++minFrac;
                ++maxFrac;
            } else {
                ++minInt;
            }
        } else if (c == '#') {
            if (point)
                ++maxFrac;
        } else if (c == '.') {
            point = true;
        } else if (c == ',') {
            group = true;
        } else if (c == '%') {
            percent = true;
        } else if (c == '-' || c == '+') {
            sign = true;
            plus = plus || c == '+';
        }
    }
    // This cap is what the size of buf relies on.
    maxFrac = std::min(maxFrac, 30);
    minFrac = std::min(minFrac, maxFrac);
    if (percent)
        v *= 100;
    bool negative = v < 0;
    // At most 309 integer digits, the point and 30 decimals: the buffer holds any double.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", maxFrac, std::fabs(v));
    std::string digits = buf;
    std::string intPart = digits.substr(0, digits.find('.'));
    std::string fracPart = digits.find('.') == std::string::npos ? "" : digits.substr(digits.find('.') + 1);
    // Zeros go only down to the places marked "0"; those marked "#" show a digit only if it is
    // needed.
    while (static_cast<int>(fracPart.size()) > minFrac && !fracPart.empty() && fracPart.back() == '0')
        fracPart.pop_back();
    // Without a "0" before the point the lone zero is dropped: 0.5 with "#.##" gives ".5", and 0
    // with "#" gives no digits at all.
    if (intPart == "0" && minInt == 0)
        intPart.clear();
    while (static_cast<int>(intPart.size()) < minInt)
        intPart.insert(intPart.begin(), '0');
    if (group) {
        // Works from right to left, so that a comma already inserted does not shift the places
        // still to come: 1234567 becomes 1234,567 and then 1,234,567.
        for (int k = static_cast<int>(intPart.size()) - 3; k > 0; k -= 3)
            intPart.insert(intPart.begin() + k, ',');
    }
    std::string number = intPart;
    if (!fracPart.empty())
        number += "." + fracPart;
    // A value rounded to zero loses its minus: -0.004 with "0.00" gives "0.00".
    if (number.find_first_not_of("0.,") == std::string::npos)
        negative = false;
    // Put the number where the picture's digits stand, literal characters around it.
    std::string out;
    bool placed = false;
    for (size_t i = 0; i < picture.size(); ++i) {
        char c = picture[i];
        if (c == '\\') {
            if (i + 1 < picture.size())
                out += picture[++i];
        } else if (c == '#' || c == '0' || c == '.' || c == ',') {
            // The whole number goes in at the first digit place, point or comma; later ones print
            // nothing, even with literal characters between them.
            if (!placed) {
                out += number;
                placed = true;
            }
        } else if (c == '-' || c == '+') {
            // A "-" in the picture shows only for negative numbers; once the picture has a "+",
            // other numbers get a plus.
            out += negative ? "-" : (plus ? "+" : "");
        } else {
            // A percent sign is also copied here, so 0.25 with "0%" gives "25%".
            out += c;
        }
    }
    if (!placed)
        out += number;
    // Without a sign place in the picture the minus goes before everything, literals included: -5
    // with "$0" gives "-$5".
    if (negative && !sign)
        out.insert(out.begin(), '-');
    return out;
}

} // namespace Builtins

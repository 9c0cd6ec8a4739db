/*
 * Formats numbers and sizes, reads numbers back, divides by block sizes with saturation, searches
 * a block for bytes, and builds dictionaries and checksums. FindInBlock checks its range, then
 * compares at one fixed offset or hands over to FirstMatch or LastMatch, which share a cached
 * table set for the needle, pass sixteen windows at a time through a filter where SSE2 is there,
 * and finish with Horspool shifts. IntVal and ExactIntVal both rest on ReadNumber and differ in
 * how they treat its exact flag. State kept between calls is the needle cache, the thousands
 * delimiter with its source, and K_Unit.
 */
#include "core/Globals.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"
#include "core/FindParams.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// A function-local static is built at the first call, so a source can be installed even while
// other statics are still being set up.
std::function<std::string()>& DelimiterSource()
{
    static std::function<std::string()> source;
    return source;
}

// The delimiter, read from its source at the first use after the source was set.
std::string& ThousandsDelimiter()
{
    static std::string delim;
    return delim;
}

// The hex text of v: upper-case digits, zeros in front up to the minimum digit count but never
// more than seven, and "$" in front unless it is a single decimal digit. Built in one go: rows
// and script texts ask for it for every element shown.
std::string HexText(uint64_t v, int32_t minDigits)
{
    static const char* const kDigits = "0123456789ABCDEF";
    // Room for "$", at most seven padding zeros and the sixteen digits of a 64-bit value, filled
    // from the end backwards.
    char text[1 + 7 + 16];
    char* const end = text + sizeof text;
    char* at = end;
    uint64_t rest = v;
    do {
        *--at = kDigits[rest & 15];
        rest >>= 4;
    } while (rest);
    const int64_t count = end - at;
    // A minimum of 4 turns 1F into "$001F"; a minimum of 12 turns 5 into "$00000005", since the
    // padding stops at seven zeros.
    if (count < minDigits)
        for (int64_t pad = std::min<int64_t>(minDigits - count, 7); pad > 0; --pad)
            *--at = '0';
    // Tests the padded length, so 5 is "5" with a minimum of 1 but "$05" with a minimum of 2.
    if (end - at == 1 && v < 10)
        return std::string(1, *at);
    *--at = '$';
    return std::string(at, end);
}

// Digit values indexed by byte, with -1 for a byte that is no hex digit; 256 entries let any
// unsigned char serve as index.
const std::array<int32_t, 256>& ReverseHex()
{
    static const std::array<int32_t, 256> table = [] {
        std::array<int32_t, 256> t;
        t.fill(-1);
        for (int c = '0'; c <= '9'; ++c)
            t[size_t(c)] = c - '0';
        for (int c = 'A'; c <= 'F'; ++c)
            t[size_t(c)] = c - 'A' + 10;
        for (int c = 'a'; c <= 'f'; ++c)
            t[size_t(c)] = c - 'a' + 10;
        return t;
    }();
    return table;
}

// A number read from a text, and whether the text was that number and nothing else: at least one
// digit, no character after the digits, no value beyond the signed 64 bits.
struct Reading {
    int64_t value = 0;
    bool exact = false;
};

// The leading hexadecimal digits; more than 64 bits keep their low 64.
Reading ReadHex(std::string_view s)
{
    const auto& table = ReverseHex();
    uint64_t v = 0;
    size_t digits = 0;
    bool overflow = false;
    for (unsigned char c : s) {
        int32_t digit = table[c];
        if (digit < 0)
            break;
        // Tested before the shift: a v of 2^59 or more becomes at least 2^63, too large for the
        // signed result. The flag sticks because later shifts may push the evidence out at the
        // top.
        overflow = overflow || v >> 59 != 0;
        v = (v << 4) | uint64_t(digit);
        ++digits;
    }
    return {int64_t(v), digits > 0 && digits == s.size() && !overflow && v <= uint64_t(std::numeric_limits<int64_t>::max())};
}

// An optional sign and the leading decimal digits; saturates beyond 64 bits.
Reading ReadDecimal(std::string_view s)
{
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    const size_t first = i;
    // A negative number may reach a magnitude of 2^63, one more than a positive one.
    uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                              : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    bool saturated = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned digit = unsigned(s[i] - '0');
        // Asks whether v * 10 + digit would pass the limit without computing it. For v =
        // 922337203685477580 and the positive limit, the digit 7 still fits, while 8 makes the
        // right side 922337203685477579 and saturates.
        if (v > (limit - digit) / 10) {
            v = limit;
            saturated = true;
            break;
        }
        v = v * 10 + digit;
    }
    // The subtraction is done unsigned because negating 2^63 as a signed value would overflow. A
    // sign without digits gives 0 and is not exact.
    return {negative ? int64_t(0 - v) : int64_t(v), i > first && i == s.size() && !saturated};
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    // The casts matter: std::tolower is undefined for negative values, which a plain char from 128
    // up may have.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string DecimalText(const Globals::Value& v)
{
    // PrettyValue sends back here whatever is not a double, and doubles go there, so the two call
    // each other without looping.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, double>)
                return Globals::PrettyValue(x);
            else
                return std::to_string(x);
        },
        v);
}

// The quotient of a byte count by the unit the size texts choose for it, and the unit's index.
double Scaled(int64_t bytes, int& unit)
{
    double k = double(Globals::K_Unit);
    double b = double(bytes);
    // The limits are decimal whatever K_Unit is: with 1024, 999999 bytes give 976.6 K and 1000000
    // bytes give 0.95 M. Negative counts stay in the smallest unit.
    if (bytes < 1000000) {
        unit = 0;
        return b / k;
    }
    if (bytes < 1000000000) {
        unit = 1;
        return b / (k * k);
    }
    unit = 2;
    return b / (k * k * k);
}

// Lowers ASCII letters alone, independent of the locale; bytes from 128 up are compared as they
// are.
unsigned char Fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Reads b.size() bytes at a, so the caller must have checked that they lie inside the block.
bool EqualBytes(const uint8_t* a, const std::string& b, bool caseMatters)
{
    if (caseMatters)
        return std::memcmp(a, b.data(), b.size()) == 0;
    for (size_t i = 0; i < b.size(); ++i)
        if (Fold(a[i]) != Fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Shift tables of one needle for Horspool's search in both directions, kept for the next block:
// a search asks for the same needle block after block. One OS thread runs all searches, so one
// cache serves them; another needle simply rebuilds it.
struct Searcher {
    std::string needle;
    bool caseMatters = true;
    // The form in which a byte is compared: itself when case matters, otherwise its Fold.
    std::array<unsigned char, 256> fold{};
    std::string folded;
    std::array<size_t, 256> forward{};  // by the window's last byte
    std::array<size_t, 256> backward{}; // by the window's first byte

    // Returns this same object, so a reference from an earlier call sees the new tables once
    // another needle is asked for.
    const Searcher& For(const std::string& wanted, bool matters)
    {
        // The test of folded makes the first call build the tables, as the fields start out
        // without any.
        if (wanted == needle && matters == caseMatters && !folded.empty())
            return *this;
        needle = wanted;
        caseMatters = matters;
        for (int c = 0; c < 256; ++c)
            fold[size_t(c)] = matters ? (unsigned char)c : Fold((unsigned char)c);
        folded.resize(needle.size());
        for (size_t i = 0; i < needle.size(); ++i)
            folded[i] = char(fold[(unsigned char)needle[i]]);
        const size_t m = needle.size();
        std::array<size_t, 256> byFolded;
        byFolded.fill(m);
        // The shift is the distance from a byte's last place to the needle's end. The final byte
        // is left out so that no shift is 0: "abcab" gives a = 1, b = 3, c = 2 and 5 for the rest.
        for (size_t i = 0; i + 1 < m; ++i)
            byFolded[(unsigned char)folded[i]] = m - 1 - i;
        // Spreads the shifts over raw bytes, so the search looks up an unfolded byte directly;
        // ignoring case, "A" and "a" get the same shift.
        for (int c = 0; c < 256; ++c)
            forward[size_t(c)] = byFolded[fold[size_t(c)]];
        byFolded.fill(m);
        // Running down to 1 leaves each byte's smallest place after the first, which is the safe
        // step to the left: "abcab" gives a = 3, b = 1, c = 2 and 5 for the rest.
        for (size_t i = m; i-- > 1;)
            byFolded[(unsigned char)folded[i]] = i;
        for (int c = 0; c < 256; ++c)
            backward[size_t(c)] = byFolded[fold[size_t(c)]];
        return *this;
    }

    // The caller makes sure that a whole needle's length can be read at this address.
    bool Equal(const uint8_t* at) const
    {
        if (caseMatters)
            return std::memcmp(at, needle.data(), needle.size()) == 0;
        for (size_t i = 0; i < folded.size(); ++i)
            if (fold[at[i]] != (unsigned char)folded[i])
                return false;
        return true;
    }
};

#ifdef __SSE2__
// Looks at sixteen windows at once through their first and last bytes; the windows it lets through
// are compared whole. Ignoring case, a letter's case bit is set on both sides, so that it lets
// either case through and nothing else.
class WindowFilter {
public:
    // Needs a needle of at least one byte, or lastAt would wrap around. The values are copied into
    // vectors, so the filter does not depend on the Searcher afterwards.
    explicit WindowFilter(const Searcher& s) : lastAt(s.folded.size() - 1)
    {
        auto caseBit = [&](unsigned char c) { return char(!s.caseMatters && c >= 'a' && c <= 'z' ? 0x20 : 0); };
        const auto first = (unsigned char)s.folded[0], last = (unsigned char)s.folded[lastAt];
        firstCase = _mm_set1_epi8(caseBit(first));
        firstWanted = _mm_set1_epi8(char(first));
        lastCase = _mm_set1_epi8(caseBit(last));
        lastWanted = _mm_set1_epi8(char(last));
    }
    // Bit k is set where the window at p + k may match; reads p[0] to p[15 + the needle's length - 1].
    unsigned Candidates(const uint8_t* p) const
    {
        // Unaligned loads, because a window may start at any address.
        const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lastAt));
        return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, firstCase), firstWanted),
                                                        _mm_cmpeq_epi8(_mm_or_si128(tails, lastCase), lastWanted))));
    }

private:
    size_t lastAt;
    __m128i firstCase, firstWanted, lastCase, lastWanted;
};
#endif

Searcher& SearchCache()
{
    static Searcher searcher;
    return searcher;
}

// The first match in [p, p+len), or -1.
int64_t FirstMatch(const uint8_t* p, size_t len, const std::string& needle, bool caseMatters)
{
    // The needle must not be empty, since its first and last bytes are read below; FindInBlock
    // turns an empty one away.
    const size_t m = needle.size();
    if (m > len)
        return -1;
    const Searcher& s = SearchCache().For(needle, caseMatters);
    size_t i = 0;
#ifdef __SSE2__
    const WindowFilter filter(s);
    // All sixteen windows must fit, the last one ending at i + 15 + m. With m = 4 and len = 40
    // this handles starts 0 to 31 and leaves 32 to 36 to the loop below.
    for (; i + 15 + m <= len; i += 16) {
        // Taking the lowest bit and then clearing it visits the candidates in rising order, so the
        // first one that is equal is the first match.
        for (unsigned candidates = filter.Candidates(p + i); candidates; candidates &= candidates - 1) {
            const size_t at = i + size_t(__builtin_ctz(candidates));
            if (s.Equal(p + at))
                return int64_t(at);
        }
    }
#endif
    const unsigned char lastByte = (unsigned char)s.folded[m - 1];
    while (i + m <= len) {
        const uint8_t c = p[i + m - 1];
        if (s.fold[c] == lastByte && s.Equal(p + i))
            return int64_t(i);
        // The shift depends on the window's last byte alone and is at least 1, so the loop moves
        // on after a failed comparison too.
        i += s.forward[c];
    }
    return -1;
}

// The last match lying wholly in [p, p+len), or -1.
int64_t LastMatch(const uint8_t* p, size_t len, const std::string& needle, bool caseMatters)
{
    const size_t m = needle.size();
    if (m > len)
        return -1;
    const Searcher& s = SearchCache().For(needle, caseMatters);
    size_t windows = len - m + 1;  // the windows still to look at start below this
#ifdef __SSE2__
    const WindowFilter filter(s);
    // Takes the sixteen highest starts still open; with at least sixteen left, i cannot fall below
    // 0 and the last window ends within len.
    for (; windows >= 16; windows -= 16) {
        const size_t i = windows - 16;
        for (unsigned candidates = filter.Candidates(p + i); candidates;) {
            // The highest set bit comes first, so the match nearest the end is found before any
            // earlier one.
            const int bit = 31 - __builtin_clz(candidates);
            if (s.Equal(p + i + size_t(bit)))
                return int64_t(i) + bit;
            candidates &= ~(1u << bit);
        }
    }
    // Happens when the number of windows is a multiple of sixteen, such as 32; windows - 1 would
    // then wrap around.
    if (windows == 0)
        return -1;
#endif
    const unsigned char first = (unsigned char)s.folded[0];
    for (size_t i = windows - 1;;) {
        const uint8_t c = p[i];
        if (s.fold[c] == first && s.Equal(p + i))
            return int64_t(i);
        const size_t shift = s.backward[c];
        // Compared before subtracting, because i is unsigned and would wrap instead of going below
        // 0.
        if (shift > i)
            return -1;
        i -= shift;
    }
}

// The number marks of IntVal: "$" or "0x" before, "h" after for hexadecimal, "d" after for decimal.
Reading ReadNumber(const std::string& text, bool hexByDefault)
{
    // White space at both ends is dropped before the marks are looked for; a text of nothing else
    // reads as 0 and is not exact.
    size_t b = text.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos)
        return {};
    size_t e = text.find_last_not_of(" \t\r\n\v\f");
    std::string_view s(text.data() + b, e - b + 1);
    if (s.front() == '$')
        return ReadHex(s.substr(1));
    if (StartsWithNoCase(s, "0x"))
        return ReadHex(s.substr(2));
    // Looked at after the prefixes, so "$1d" is 29, while a bare "1d" is decimal 1 even where
    // hexadecimal is the default.
    char last = char(std::tolower(static_cast<unsigned char>(s.back())));
    if (last == 'h')
        return ReadHex(s.substr(0, s.size() - 1));
    if (last == 'd')
        return ReadDecimal(s.substr(0, s.size() - 1));
    return hexByDefault ? ReadHex(s) : ReadDecimal(s);
}

} // namespace

namespace Globals {

// Bytes per K in the size texts. The value 1000 also switches the SizeStr with shortForm from
// "KiB" to "kB".
int32_t K_Unit = 1024;

std::string IntStr(int64_t v) { return std::to_string(v); }
std::string IntStr(int32_t v) { return std::to_string(v); }
std::string IntStr(uint32_t v) { return std::to_string(v); }
std::string IntStr(uint64_t v) { return std::to_string(v); }

std::string IntStr(double v)
{
    // NaN fails both range tests below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(v))
        return "0";
    double rounded = v >= 0 ? v + 0.5 : v - 0.5;
    // As a double this constant is 2^63, the first value the cast cannot take.
    if (rounded >= 9223372036854775807.0)
        return IntStr(std::numeric_limits<int64_t>::max());
    if (rounded <= -9223372036854775808.0)
        return IntStr(std::numeric_limits<int64_t>::min());
    return IntStr(int64_t(rounded));
}

std::string HexStr(uint32_t v, int32_t minDigits)
{
    return HexText(v, minDigits);
}

// Goes through uint32_t so that -1 becomes "$FFFFFFFF"; widening the signed value directly would
// give sixteen digits.
std::string HexStr(int32_t v, int32_t minDigits)
{
    return HexText(uint32_t(v), minDigits);
}

std::string HexStr(int64_t v, int32_t minDigits)
{
    return HexText(uint64_t(v), minDigits);
}

int64_t IntVal(const std::string& text, bool hexByDefault)
{
    return ReadNumber(text, hexByDefault).value;
}

std::optional<int64_t> ExactIntVal(const std::string& text, bool hexByDefault)
{
    const Reading r = ReadNumber(text, hexByDefault);
    if (!r.exact)
        return std::nullopt;
    return r.value;
}

std::map<std::string, std::string> DictFromString(const std::string& text)
{
    auto trimmed = [](std::string_view s) {
        const size_t b = s.find_first_not_of(' ');
        if (b == std::string_view::npos)
            return std::string();
        return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
    };
    std::map<std::string, std::string> dict;
    std::string_view rest(text);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        const size_t colon = entry.find(':');
        // An empty text, or the nothing after a final comma, also lands here and adds an entry
        // with an empty key.
        if (colon == std::string_view::npos) {
            dict[trimmed(entry)] = "";
        } else {
            const std::string_view value = entry.substr(colon + 1);
            dict[trimmed(entry.substr(0, colon))] = trimmed(value.substr(0, value.find(':')));
        }
        if (comma == std::string_view::npos)
            return dict;
        rest.remove_prefix(comma + 1);
    }
}

void SetThousandsDelimiterSource(std::function<std::string()> source)
{
    DelimiterSource() = std::move(source);
    // Makes the next BigNumStr ask the new source. The answer is then kept, so a changed
    // preference shows once the source is set again.
    ThousandsDelimiter().clear();
}

std::string BigNumStr(const Value& v)
{
    if (std::holds_alternative<double>(v))
        return PrettyValue(v);
    std::string& delim = ThousandsDelimiter();
    if (delim.empty()) {
        if (DelimiterSource())
            delim = DelimiterSource()();
        if (delim.empty())
            delim = "'";
    }
    std::string text = DecimalText(v);
    std::string sign;
    // The sign is set aside so that it does not count as a digit: -123456 becomes "-123'456", not
    // "-'123'456".
    if (!text.empty() && text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    if (text.size() <= 3)
        return sign + text;
    std::string out;
    // The first group takes what the groups of three leave over: seven digits give "1'234'567",
    // and six give a full first group, "123'456".
    size_t lead = text.size() % 3;
    if (lead == 0)
        lead = 3;
    out = text.substr(0, lead);
    for (size_t i = lead; i < text.size(); i += 3)
        out += delim + text.substr(i, 3);
    return sign + out;
}

std::string PrettyValue(const Value& v)
{
    if (const double* d = std::get_if<double>(&v)) {
        char buf[32];
        // Without a format, to_chars writes the shortest text that reads back as the same double,
        // and 32 characters are enough for it.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        return ec == std::errc() ? std::string(buf, end) : std::string("0");
    }
    return DecimalText(v);
}

int32_t Ord(bool b) { return b ? 1 : 0; }
bool Bool(int32_t i) { return i != 0; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

int32_t ByteSum(const MemoryBlock& data, int32_t first, int32_t count)
{
    if (count <= 0)
        return 0;
    const uint8_t* p = data.Ptr(size_t(first < 0 ? -1 : first), size_t(count));
    int32_t sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum += p[i];
    // Keeps the low eight bits: bytes 200 and 100 add up to 300 and give 44.
    return sum & 255;
}

std::string CompactWhiteSpace(const std::string& text)
{
    // The first pass turns tabs and line ends into blanks, a CR LF pair into one; the second folds
    // runs of blanks. A run at either end leaves one blank.
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            s += ' ';
        } else if (c == '\n' || c == '\t') {
            s += ' ';
        } else {
            s += c;
        }
    }
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    return out;
}

std::string ValidateFilename(const std::string& name)
{
    // Replaces character for character, so the length stays the same: "a:b*c" becomes "a-bxc".
    std::string out = name;
    for (char& c : out) {
        if (c == '*')
            c = 'x';
        else if (c == ':' || c == '/' || c == '\0')
            c = '-';
    }
    return out;
}

std::string SizeStr(int64_t bytes, bool shortForm)
{
    int unit;
    double q = Scaled(bytes, unit);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", q);
    // A small negative size can round to "-0.0", as -20 bytes do, and loses its sign below.
    std::string number = buf;
    // A size below one unit keeps its leading zero: "0.5K", not ".5K".
    if (number == "-0.0")
        number = "0.0";
    static const char* letters = "KMG";
    std::string letter(1, letters[unit]);
    if (unit == 0 && K_Unit == 1000)
        letter = "k";
    if (shortForm)
        return number + letter;
    // 1536 bytes read "1.5 KiB", or "1.5K" in the short form; with K_Unit at 1000 they read "1.5
    // kB" and "1.5k".
    return number + " " + letter + (K_Unit == 1000 ? "" : "i") + "B";
}

std::string SizeStr(int64_t bytes, int32_t blockSize)
{
    // A partly filled last block counts as a whole one: 1025 bytes in blocks of 512 give "1 KB (3
    // * 512)".
    int64_t blocks = DivUp(bytes, blockSize);
    int unit;
    double q = Scaled(bytes, unit);
    static const char* names[] = {" KB", " MB", " GB"};
    return IntStr(q) + names[unit] + " (" + IntStr(double(blocks)) + " * " + IntStr(blockSize) + ")";
}

std::string SizeBlkStr(int64_t blockCount, int32_t blockSize)
{
    int64_t bytes;
    // A product beyond 64 bits is replaced by the end of the range on its side, the lower one when
    // the signs differ.
    if (__builtin_mul_overflow(blockCount, int64_t(blockSize), &bytes))
        bytes = (blockCount < 0) != (blockSize < 0) ? std::numeric_limits<int64_t>::min()
                                                    : std::numeric_limits<int64_t>::max();
    return SizeStr(bytes, blockSize);
}

namespace {
int64_t Saturated(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}
} // namespace

int64_t Div(int64_t dividend, int32_t divisor)
{
    if (divisor == 0) {
        Exceptions::Assert(false, "division by zero");
        return 0;
    }
    // Worked out in 128 bits because the lowest 64-bit value divided by -1 does not fit 64 bits;
    // it comes out as the highest value. Fractions are cut towards zero.
    int64_t q = Saturated(__int128(dividend) / divisor);
    if (dividend >= divisor && q == 0)
        Exceptions::Assert(false, "codegen bug");
    return q;
}

int64_t DivUp(int64_t dividend, int32_t divisor)
{
    if (divisor == 0) {
        Exceptions::Assert(false, "division by zero");
        return 0;
    }
    __int128 d = dividend;
    // For a positive divisor both branches round away from zero: -5 by 4 is (-5 - 4 + 1) / 4 = -2,
    // and 5 by 4 is (5 + 4 - 1) / 4 = 2. The 128-bit d keeps these sums from overflowing.
    if (dividend < 0)
        return Saturated((d - divisor + 1) / divisor);
    int64_t q = Saturated((d + divisor - 1) / divisor);
    if (dividend > 0 && q == 0)
        Exceptions::Assert(false, "codegen bug");
    return q;
}

bool FindInBlock(const MemoryBlock& data, int32_t base, int32_t length, int32_t start, const FindParams& params,
                 int32_t& found)
{
    const std::string& needle = params.dataToFind;
    int64_t n = int64_t(needle.size());
    // The end is added up in 64 bits, as base + length may pass 32 bits.
    if (n == 0 || length < 0 || base < 0 || int64_t(base) + length > int64_t(data.Size()))
        return false;
    const uint8_t* block = data.Data() + base;

    if (params.atOffset >= 0) {
        // FindParams::FitsIn answers the same question beforehand, so a caller can skip a short
        // last block instead of arriving here.
        if (int64_t(length) < n + params.atOffset) {
            Exceptions::Assert(false, "search string overflow");
            return false;
        }
        // Going forward, start is the lowest offset that counts; in reverse the offset must lie
        // below it.
        bool qualifies = params.reverseScan ? params.atOffset < start : params.atOffset >= start;
        if (!qualifies || !EqualBytes(block + params.atOffset, needle, params.caseMatters))
            return false;
        found = params.atOffset;
        return true;
    }

    // A start equal to length is valid: in reverse it covers the whole block, going forward it
    // leaves nothing to search.
    if (start < 0 || start > length)
        return false;
    int64_t hit;
    if (params.reverseScan) {
        // In reverse, start is where the searched part ends, so a match has to lie wholly before
        // it.
        hit = LastMatch(block, size_t(std::min(start, length)), needle, params.caseMatters);
    } else {
        hit = FirstMatch(block + start, size_t(length - start), needle, params.caseMatters);
        // FirstMatch counts from where it was told to begin, while found counts from the start of
        // the block.
        if (hit >= 0)
            hit += start;
    }
    if (hit < 0)
        return false;
    found = int32_t(hit);
    return true;
}

Dictionary NewDictionary(std::initializer_list<std::any> keyValuePairs)
{
    Exceptions::Assert(keyValuePairs.size() >= 2 && keyValuePairs.size() % 2 == 0, "keyValuePairs has odd number of items");
    Dictionary dictionary;
    for (auto it = keyValuePairs.begin(); it != keyValuePairs.end(); it += 2) {
        // Given a pointer, any_cast returns null for another type instead of throwing, so both
        // kinds of key can be tried in turn.
        const std::string* text = std::any_cast<std::string>(&*it);
        const char* const* chars = std::any_cast<const char*>(&*it);
        Exceptions::Assert(text || (chars && *chars), "dictionary key is not a text");
        dictionary[text ? *text : std::string(*chars)] = *(it + 1);
    }
    return dictionary;
}

uint32_t CRC32(const void* data, size_t length)
{
    // zlib takes the length as uInt; feed larger runs in pieces.
    uLong crc = crc32(0L, Z_NULL, 0);
    auto p = static_cast<const Bytef*>(data);
    while (length > 0) {
        uInt n = uInt(std::min<size_t>(length, 1u << 30));
        // Passing the previous result back in continues the sum, so the pieces give the same value
        // as one run. With no bytes at all the result stays 0.
        crc = crc32(crc, p, n);
        p += n;
        length -= n;
    }
    return uint32_t(crc);
}

uint32_t CRC32(std::string_view bytes)
{
    return CRC32(bytes.data(), bytes.size());
}

} // namespace Globals

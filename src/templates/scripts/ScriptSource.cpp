/*
 * Prepares script text before it is compiled and words the errors afterwards. Normalise brings
 * line ends and tabs to one form, FixupEndianAccess adds a byte order to bare integer reads,
 * AddToLastLine turns the last line into an assignment, and Wrap puts the code into a try block
 * behind the global code. CompileErrorText quotes the source around an error, and
 * FindLastElemAccess locates element calls from the end. All of it works on plain characters and
 * ignores letter case in names.
 */
#include "templates/scripts/ScriptSource.h"

#include "framework/RuntimeException.h"

#include <cctype>
#include <strings.h>
#include <vector>

namespace ScriptSource {

namespace {

bool isWord(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmed(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a]))
        ++a;
    while (b > a && isBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

bool startsWithNoCase(const std::string& text, size_t at, const char* word)
{
    size_t n = std::char_traits<char>::length(word);
    return at + n <= text.size() && strncasecmp(text.c_str() + at, word, n) == 0;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t nl = text.find('\n', from);
        // Text that ends in a newline yields a last, empty line, and empty text yields one empty
        // line, so the result is never empty.
        out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos)
            return out;
        from = nl + 1;
    }
}

// The length of a bare sized read name at pos ("Data_" ["u"] "int" 16|32|64), 0 when there is none.
size_t bareReadName(const std::string& text, size_t pos)
{
    if (!startsWithNoCase(text, pos, "data_"))
        return 0;
    size_t k = pos + 5;
    if (k < text.size() && (text[k] == 'u' || text[k] == 'U'))
        ++k;
    if (!startsWithNoCase(text, k, "int"))
        return 0;
    k += 3;
    if (!(startsWithNoCase(text, k, "16") || startsWithNoCase(text, k, "32") || startsWithNoCase(text, k, "64")))
        return 0;
    k += 2;
    // The name must be followed by a character that cannot continue it: "Data_Int16(" counts,
    // "Data_Int16LE" does not. A name that ends the text is refused too, which is why
    // FixupEndianAccess pads its copy.
    if (k >= text.size() || isWord(text[k]))
        return 0;
    return k - pos;
}

} // namespace

std::string Normalise(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '\r') {
            // CR LF and a lone CR each become one newline, so the line count stays that of the
            // source.
            out += '\n';
            if (k + 1 < text.size() && text[k + 1] == '\n')
                ++k;
        } else {
            out += c == '\t' ? ' ' : c;
        }
    }
    return out;
}

std::string Wrap(const std::string& source, const std::string& globalCode)
{
    return globalCode + "\n" + "try\n" + " " + source + "\n" + "catch\n" + " p_HadRuntimeError = true\n" + "end\n";
}

bool FixupEndianAccess(std::string& text, int32_t order)
{
    // The blank in front allows the look at padded[pos - 1] for a name at the very start; the one
    // behind lets a name at the very end match.
    std::string padded = " " + text + " ";
    const char* suffix = order < 0 ? "le" : "be";
    // Walking backwards replaces the same names as searching again for the last bare name after
    // each replacement: a replacement never makes a new bare name.
    for (size_t pos = padded.size() - 1; pos > 0; --pos) {
        // Setting bit 0x20 lowers the letter, so only "D" and "d" pass this cheap test before the
        // full comparison.
        if ((padded[pos] | 0x20) != 'd' || isWord(padded[pos - 1]))
            continue;
        size_t n = bareReadName(padded, pos);
        if (n == 0)
            continue;
        // The caller's text is still untouched here, as changes are made in the padded copy.
        if (order == 0)
            return false;
        // With a negative order "Data_UInt32(4)" becomes "Data_UInt32le(4)". The insertion moves
        // only text that the backward walk has already passed.
        padded.insert(pos + n, suffix);
    }
    text = trimmed(padded);
    return true;
}

std::string AddToLastLine(const std::string& prefix, const std::string& text)
{
    std::vector<std::string> all = lines(trimmed(Normalise(text)));
    size_t first = 0, last = all.size();
    while (first < last && trimmed(all[first]).empty())
        ++first;
    while (last > first && trimmed(all[last - 1]).empty())
        --last;
    if (first == last)
        throw OutOfBoundsException("The expression has no last line");
    // With the prefix "p_resultInt = ", the lines "x = 2" and "x * 4" become "x = 2" and
    // "p_resultInt = x * 4".
    all[last - 1] = prefix + all[last - 1];
    std::string out;
    for (size_t k = first; k < last; ++k)
        out += (k > first ? "\n" : "") + all[k];
    return out;
}

std::string CompileErrorText(const std::string& source, int line, int errorNumber, std::string message)
{
    // A zero byte at the end would otherwise land inside the parentheses and defeat the length
    // test below.
    if (!message.empty() && message.back() == '\0')
        message.pop_back();
    std::string text = "Compile error " + std::to_string(errorNumber);
    // The general message adds nothing to the number and is left out. strcasecmp stops at a zero
    // byte, so the length, 27, is compared as well.
    if (strcasecmp(message.c_str(), "Error found while compiling") != 0 || message.size() != 27)
        text += " (" + message + ")";
    std::vector<std::string> all = lines(source);
    // Line numbers count from 1; one outside the source quotes as empty text, as happens for the
    // line after the last.
    auto quoted = [&](int n) { return n >= 1 && size_t(n) <= all.size() ? trimmed(all[size_t(n) - 1]) : std::string(); };
    return text + ":\n  " + quoted(line) + "\n  " + quoted(line + 1);
}

std::optional<ElemAccess> FindLastElemAccess(const std::string& text, size_t end)
{
    static const struct {
        const char* word;
        ElemAccess::Kind kind;
    } kinds[] = {{"int", ElemAccess::Kind::Int}, {"str", ElemAccess::Kind::Str},
                 {"ofs", ElemAccess::Kind::Ofs}, {"size", ElemAccess::Kind::Size}};
    // Only the start of a call has to lie before end, so passing the position of one match as the
    // next end finds the call before it. Stopping at 1 keeps text[pos - 1] valid.
    for (size_t pos = std::min(end, text.size()); pos-- > 1;) {
        if (isWord(text[pos - 1]) || !startsWithNoCase(text, pos, "elem"))
            continue;
        for (const auto& k : kinds) {
            size_t at = pos + 4;
            if (!startsWithNoCase(text, at, k.word))
                continue;
            at += std::char_traits<char>::length(k.word);
            // The word fits but no quoted path follows. No other word in the table can fit at this
            // place, so the search moves on to an earlier position.
            if (!startsWithNoCase(text, at, "(\""))
                break;
            at += 2;
            size_t pathStart = at;
            while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '.'
                                        || text[at] == '_' || text[at] == '-'))
                ++at;
            if (at == pathStart || !startsWithNoCase(text, at, "\")"))
                break;
            // The length spans the whole call, through the closing parenthesis:
            // elemInt("hdr.count") gives 20 and the path hdr.count.
            return ElemAccess{pos, at + 2 - pos, k.kind, text.substr(pathStart, at - pathStart)};
        }
    }
    return std::nullopt;
}

} // namespace ScriptSource

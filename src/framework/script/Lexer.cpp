/*
 * Cuts script text into the token list that the parser reads. Tokens() walks the text once: it
 * skips blanks, comments and joined lines, looks at the next character or two and hands a fresh
 * token to the reader for that kind, which fills it in and moves pos_ past what it took. Line ends
 * and colons become separators, merged where they follow one another. Problems go to errors_ with
 * the current line and reading carries on, so one pass can report several.
 */
#include "framework/script/Lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// Bytes from 0x80 up count as letters, so names in UTF-8 pass whole without being decoded. The
// casts matter because the ctype functions are undefined for negative char values.
bool IsNameStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

} // namespace

std::string Lexer::Lowered(const std::string& s)
{
    std::string r = s;
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Only a reference to the text is kept, so the text must stay alive until Tokens() has returned.
Lexer::Lexer(const std::string& source) : src_(source) {}

// pos_ and line_ are not reset, so a Lexer serves for one call; a second one would return just
// EndOfText.
std::vector<Token> Lexer::Tokens()
{
    std::vector<Token> out;
    // Scripts have about one token per four characters; growing the list step by step cost more
    // than the lexing itself for the many short expressions of a templates file.
    out.reserve(src_.size() / 4 + 4);
    for (;;) {
        skipBlanksAndComments();
        Token t;
        t.line = line_;
        char c = peek();
        // peek() gives a NUL past the end but also for a NUL inside the text, so atEnd() decides.
        // A NUL in the text goes on to op(), which reports it as code 0.
        if (atEnd()) {
            t.kind = Token::EndOfText;
            out.push_back(t);
            return out;
        }
        if (c == '\n' || c == '\r' || c == ':') {
            // CR LF is one line end, so line_ rises once. The token keeps the line it ends,
            // because t.line was set before the count moves.
            if (c == '\r' && peek(1) == '\n')
                ++pos_;
            if (c != ':')
                ++line_;
            ++pos_;
            t.kind = Token::EndOfStatement;
            t.newline = c != ':';
            // Runs of separators are one separator to the parser.
            if (out.empty() || out.back().kind != Token::EndOfStatement)
                out.push_back(t);
            else
                out.back().newline = out.back().newline || t.newline;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))))
            number(t);
        else if (c == '&' && (std::tolower(static_cast<unsigned char>(peek(1))) == 'h' || std::tolower(static_cast<unsigned char>(peek(1))) == 'b'))
            radixNumber(t);
        else if (c == '"')
            string(t);
        else if (IsNameStart(c))
            name(t);
        else
            op(t);
        // op() marks a character it skipped as EndOfText; pushing that token would end the parse
        // in the middle of the script.
        if (t.kind != Token::EndOfText)
            out.push_back(t);
    }
}

bool Lexer::atLineContinuation() const
{
    // "_" followed only by blanks or a comment up to the line end.
    size_t p = pos_ + 1;
    while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t'))
        ++p;
    if (p >= src_.size() || src_[p] == '\n' || src_[p] == '\r' || src_[p] == '\'')
        return true;
    return src_[p] == '/' && p + 1 < src_.size() && src_[p + 1] == '/';
}

void Lexer::skipBlanksAndComments()
{
    for (;;) {
        char c = peek();
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
            ++pos_;
        } else if (c == '\'' || (c == '/' && peek(1) == '/')) {
            // The line end itself is left unread, so a statement followed by a comment still gets
            // its separator.
            while (!atEnd() && peek() != '\n' && peek() != '\r')
                ++pos_;
        } else if (c == '_' && (pos_ == 0 || src_[pos_ - 1] == ' ' || src_[pos_ - 1] == '\t') && atLineContinuation()) {
            // The rest of the line and its end are passed without making a separator, yet the line
            // is counted so that later tokens carry their true line.
            ++pos_;
            while (!atEnd() && peek() != '\n' && peek() != '\r')
                ++pos_;
            if (peek() == '\r')
                ++pos_;
            if (peek() == '\n')
                ++pos_;
            ++line_;
        } else {
            return;
        }
    }
}

void Lexer::number(Token& t)
{
    size_t start = pos_;
    bool real = false;
    while (std::isdigit(static_cast<unsigned char>(peek())))
        ++pos_;
    if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
        real = true;
        ++pos_;
        while (std::isdigit(static_cast<unsigned char>(peek())))
            ++pos_;
    }
    // The e is taken only when a digit follows it, with or without a sign: 2e-3 is read whole,
    // while 2e stops after the 2 and is reported as malformed below.
    if (std::tolower(static_cast<unsigned char>(peek())) == 'e') {
        size_t e = pos_ + 1;
        if (e < src_.size() && (src_[e] == '+' || src_[e] == '-'))
            ++e;
        if (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
            real = true;
            pos_ = e;
            while (std::isdigit(static_cast<unsigned char>(peek())))
                ++pos_;
        }
    }
    t.text = src_.substr(start, pos_ - start);
    if (IsNameChar(peek()))
        errors_.push_back({line_, "Malformed number \"" + t.text + std::string(1, peek()) + "\""});
    if (real) {
        t.kind = Token::Double;
        t.real = std::strtod(t.text.c_str(), nullptr);
        return;
    }
    t.kind = Token::Integer;
    // strtoull sets errno only on failure, so an ERANGE left from earlier must be cleared first.
    errno = 0;
    unsigned long long v = std::strtoull(t.text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        // Too big for any signed integer: the literal becomes a Double, as a user would read it.
        t.kind = Token::Double;
        t.real = std::strtod(t.text.c_str(), nullptr);
        return;
    }
    t.integer = static_cast<int64_t>(v);
}

void Lexer::radixNumber(Token& t)
{
    size_t start = pos_;
    bool hex = std::tolower(static_cast<unsigned char>(peek(1))) == 'h';
    pos_ += 2;
    uint64_t v = 0;
    int digits = 0;
    bool overflow = false;
    for (;;) {
        int c = std::tolower(static_cast<unsigned char>(peek()));
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        // In &B12 the 2 ends the digits and, being a name character, makes the number malformed.
        if (!hex && d > 1)
            break;
        int shift = hex ? 4 : 1;
        // The bits about to be shifted out must be zero. Sixteen hex digits fit, so
        // &HFFFFFFFFFFFFFFFF passes and becomes -1; a seventeenth overflows unless the first is 0.
        if (v >> (64 - shift))
            overflow = true;
        v = (v << shift) | static_cast<uint64_t>(d);
        ++digits;
        ++pos_;
    }
    t.kind = Token::Integer;
    t.isHex = true;
    t.integer = static_cast<int64_t>(v);
    t.text = src_.substr(start, pos_ - start);
    if (digits == 0 || IsNameChar(peek()))
        errors_.push_back({line_, "Malformed number \"" + t.text + "\""});
    else if (overflow)
        errors_.push_back({line_, "The number " + t.text + " does not fit into 64 bits"});
}

void Lexer::string(Token& t)
{
    t.kind = Token::String;
    ++pos_;
    for (;;) {
        char c = peek();
        if (atEnd() || c == '\n' || c == '\r') {
            // The line end stays unread, so the statement still ends there, and the text gathered
            // so far is still handed on as a token.
            errors_.push_back({line_, "The text has no closing quote"});
            return;
        }
        ++pos_;
        if (c == '"') {
            // A doubled quote stands for one quote inside the text; a single one closes it.
            if (peek() != '"')
                return;
            ++pos_;
        }
        t.text += c;
    }
}

void Lexer::name(Token& t)
{
    size_t start = pos_;
    while (IsNameChar(peek()))
        ++pos_;
    t.kind = Token::Name;
    t.text = src_.substr(start, pos_ - start);
    t.lower = Lowered(t.text);
}

void Lexer::op(Token& t)
{
    static const char* const twoChar[] = {"<>", "<=", ">="};
    t.kind = Token::Op;
    // The pairs are tried first, or <= would come out as < and =.
    for (const char* two : twoChar) {
        if (peek() == two[0] && peek(1) == two[1]) {
            t.text.assign(two, 2);
            t.lower = t.text;
            pos_ += 2;
            return;
        }
    }
    char c = peek();
    ++pos_;
    if (std::string("+-*/\\^=<>(),.").find(c) == std::string::npos) {
        unsigned char u = static_cast<unsigned char>(c);
        errors_.push_back({line_, u >= 0x20 && u < 0x7F ? std::string("Unexpected character \"") + c + "\""
                                                       : "Unexpected character code " + std::to_string(u)});
        t.kind = Token::EndOfText;  // skipped
        return;
    }
    t.text = std::string(1, c);
    t.lower = t.text;
}

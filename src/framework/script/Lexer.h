#pragma once
// Turns script text into tokens. Names and keywords are one token kind; the parser tells keywords
// apart by their lower-case text. A line end (or ":") is a token of its own because it ends a
// statement; "_" at the end of a line joins it with the next.

#include <cstdint>
#include <string>
#include <vector>

struct Token {
    enum Kind { Name, Integer, Double, String, Op, EndOfStatement, EndOfText };
    Kind kind = EndOfText;
    std::string text;   // as written (the name's own letter case; the string's value without quotes)
    std::string lower;  // names and operators in lower case
    int64_t integer = 0;
    double real = 0;
    int line = 1;
    bool isHex = false; // an &H or &B literal: its bits, taken as they stand
    bool newline = false; // an end of statement that holds a line end (not only ":")
};

struct LexError {
    int line;
    std::string message;
};

class Lexer {
public:
    explicit Lexer(const std::string& source);

    // All tokens up to and including EndOfText; errors are collected, the bad character skipped.
    std::vector<Token> Tokens();
    const std::vector<LexError>& Errors() const { return errors_; }
    // Names compare in ASCII lower case.
    static std::string Lowered(const std::string& s);

private:
    bool atLineContinuation() const;
    void skipBlanksAndComments();
    void number(Token& t);
    void radixNumber(Token& t);
    void string(Token& t);
    void name(Token& t);
    void op(Token& t);
    bool atEnd() const { return pos_ >= src_.size(); }
    char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

    const std::string& src_;
    size_t pos_ = 0;
    int line_ = 1;
    std::vector<LexError> errors_;
};

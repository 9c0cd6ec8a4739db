#pragma once
// The built-in functions of the language: their numbers (the compiler resolves a call to one) and
// the text and number work behind them. Texts are bytes; letter case is ASCII only, positions
// count bytes from 1, and comparisons ignore ASCII letter case like the language's "=".

#include "framework/script/ScriptValue.h"

#include <string>
#include <vector>

namespace Builtins {

enum Id {
    Len, Left, Mid, Right, InStr, Replace, ReplaceAll, Uppercase, Lowercase, Trim, LTrim, RTrim, Str, Val,
    CStr, Hex, Chr, Asc, Abs, Min, Max, Floor, Ceil, Round, Sqrt, Ubound, Append, Split, Join, CountFields,
    NthField, Format, Input, Count
};

// The function of that lower-case name, or -1.
int Find(const std::string& lowered);
const char* Name(int id);

int CompareText(const std::string& a, const std::string& b);
std::string ToUpper(std::string s);
std::string ToLower(std::string s);
std::string MidText(const std::string& s, int64_t start, int64_t length);
std::string LeftText(const std::string& s, int64_t n);
std::string RightText(const std::string& s, int64_t n);
// 1-based position of find in s at or after start, 0 when absent.
int64_t InStrText(int64_t start, const std::string& s, const std::string& find);
std::string ReplaceText(const std::string& s, const std::string& find, const std::string& with, bool all);
std::string TrimText(const std::string& s, bool left, bool right);
double ValText(const std::string& s);
std::string HexText(int64_t v, ScriptType t);
std::string ChrText(int64_t code);
int64_t AscText(const std::string& s);
std::vector<std::string> SplitText(const std::string& s, const std::string& delimiter);
int64_t CountFieldsText(const std::string& s, const std::string& delimiter);
std::string NthFieldText(const std::string& s, const std::string& delimiter, int64_t n);
// "#", "0", ".", "," (thousands), "+" or "-" (sign), "%" (times 100), "\" (next character as is).
std::string FormatNumber(double v, const std::string& picture);

} // namespace Builtins

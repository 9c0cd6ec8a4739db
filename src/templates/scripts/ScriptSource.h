#pragma once
// The texts of template code as the script engine gets them: line ends and TABs normalised, the
// wrapper that catches a run-time error inside the script, the byte-order rewrite of bare integer
// reads, the assignment put before the last line, the compile error text quoting its lines, and the
// search for element accesses with a literal path. Line ends are "\n" throughout.

#include <cstdint>
#include <optional>
#include <string>

namespace ScriptSource {

// Every "\r\n" and "\r" becomes "\n", every TAB a blank.
std::string Normalise(std::string text);

// The lines: the global code (an empty line when there is none), "try", a blank and the source,
// "catch", " p_HadRuntimeError = true", "end"; each followed by a line end.
std::string Wrap(const std::string& source, const std::string& globalCode);

// Adds "le" (order < 0) or "be" (order > 0) to every Data_int16/32/64 and Data_uint16/32/64 name
// (any letter case, kept) that a non-word character follows, and trims white space at both ends.
// With order 0 such a name makes it return false, leaving text unspecified.
bool FixupEndianAccess(std::string& text, int32_t order);

// The text with its line ends normalised, blank lines dropped at both ends and prefix put in front
// of its last line. OutOfBoundsException for a text without a non-blank line.
std::string AddToLastLine(const std::string& prefix, const std::string& text);

// "Compile error N", " (message)" unless the message (a trailing character 0 dropped) is "Error
// found while compiling" in any letter case, ":", then lines line and line + 1 of source (counted
// from 1, trimmed, empty when outside) each on its own line after two blanks.
std::string CompileErrorText(const std::string& source, int line, int errorNumber, std::string message);

// One element access ElemInt("path"), ElemStr, ElemOfs or ElemSize with a literal path of letters,
// digits, ".", "_" and "-", after a non-word character.
struct ElemAccess {
    enum class Kind { Int, Str, Ofs, Size };
    size_t start = 0;  // of "Elem"
    size_t length = 0; // through the closing parenthesis
    Kind kind = Kind::Int;
    std::string path;
};
// The last access that begins before end (letter case ignored); none when there is none.
std::optional<ElemAccess> FindLastElemAccess(const std::string& text, size_t end);

} // namespace ScriptSource

#pragma once
// Hex text conversions and the choice of a monospaced font, shared by the hex editor, the find
// dialog and the shell's font helper.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HexFontMetrics;

namespace HexEditCanvasStatics {

// The bytes written as hex digits in text; whitespace anywhere is ignored. Empty when the text is
// empty, holds no digits, an odd number of digits or any other character: never a partial result.
std::string ConvertTextToBinary(std::string_view text);
// The value of one hex digit in either letter case, -1 for any other character.
int HexDigitValue(char c);
// Two upper-case hex digits per byte, no separators.
std::string DataToHex(std::string_view data);
// The text column's encoding, Latin-1, both ways and lossless: each character stands for the byte
// of its code. None when the text holds a character above U+00FF, which no byte shows.
std::optional<std::string> Latin1Bytes(const QString& text);
QString Latin1Text(std::string_view bytes);
// True when the font draws Latin text and three test strings equally wide (to the whole pixel) at
// that size. Leaves the font and size set on the metrics.
bool IsFontMonoSpaced(const std::string& fontName, int32_t size, HexFontMetrics& metrics);
// Empties the list, then adds the first installed font that passes IsFontMonoSpaced, if any.
void GetReasonableFonts(int32_t size, std::vector<std::string>& list, HexFontMetrics& metrics);

} // namespace HexEditCanvasStatics

#pragma once
// The texts of numbers and sizes the program shows, parses and puts into file names, the 64-bit
// divisions by a block size, and the search of bytes inside one block.

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class FindParams;
class MemoryBlock;

namespace Globals {

// --- number texts ---------------------------------------------------------------------------------
std::string IntStr(int64_t v);
std::string IntStr(int32_t v);
std::string IntStr(uint32_t v);
std::string IntStr(uint64_t v);
// Rounded half away from zero; NaN gives "0" and values beyond 64 bits saturate.
std::string IntStr(double v);

std::string HexStr(uint32_t v, int32_t minDigits);
std::string HexStr(int32_t v, int32_t minDigits);
std::string HexStr(int64_t v, int32_t minDigits);

// "$1F", "0x1f", "1Fh", "10d", or bare digits (hex when hexByDefault). Lenient, for what the user
// types: the reading stops at the first character that is no digit, and a decimal text beyond 64
// bits saturates.
int64_t IntVal(const std::string& text, bool hexByDefault);
// The same number marks, read strictly, for numbers that come from outside (a peer, a file): none
// when the text is no number, has anything after its digits or does not fit a signed 64-bit value.
std::optional<int64_t> ExactIntVal(const std::string& text, bool hexByDefault);
// The key list of the remote protocol, "ofs:10, case:1": entries separated by ",", each a key, ":"
// and a value (the text up to a second ":"), both trimmed of blanks; an entry without ":" is a key
// with an empty value; a later entry replaces an earlier one of the same key.
std::map<std::string, std::string> DictFromString(const std::string& text);

// A value as the program passes it to BigNumStr and PrettyValue.
using Value = std::variant<int64_t, int32_t, uint64_t, uint32_t, double, bool, std::string>;
// Decimal text grouped by threes with the delimiter of the "ThousandsDelimiter" preference ("'" when empty).
std::string BigNumStr(const Value& v);
// Where BigNumStr reads the delimiter preference from (the preferences store installs it).
void SetThousandsDelimiterSource(std::function<std::string()> source);
std::string PrettyValue(const Value& v);

int32_t Ord(bool b);
bool Bool(int32_t i);
int32_t Max(int32_t a, int32_t b);
int32_t ByteSum(const MemoryBlock& data, int32_t first, int32_t count);
std::string CompactWhiteSpace(const std::string& text);
std::string ValidateFilename(const std::string& name);

// --- size texts -----------------------------------------------------------------------------------
extern int32_t K_Unit;
std::string SizeStr(int64_t bytes, bool shortForm);
std::string SizeStr(int64_t bytes, int32_t blockSize);
std::string SizeBlkStr(int64_t blockCount, int32_t blockSize);
int64_t Div(int64_t dividend, int32_t divisor);
int64_t DivUp(int64_t dividend, int32_t divisor);

// --- find in block --------------------------------------------------------------------------------
// Looks for params.dataToFind in the block of length bytes at base inside data. On success the
// match's offset in the block goes to found; otherwise found is left alone.
bool FindInBlock(const MemoryBlock& data, int32_t base, int32_t length, int32_t start, const FindParams& params,
                 int32_t& found);

// --- dictionaries ---------------------------------------------------------------------------------
// The framework's dictionary: text keys, values of any kind.
using Dictionary = std::map<std::string, std::any>;
// A dictionary from key/value pairs in turn: key, value, key, value... Asserts "keyValuePairs has
// odd number of items" unless there are two items or more and an even number; each key must be a
// text (std::string or a C string). A key given twice keeps its last value.
Dictionary NewDictionary(std::initializer_list<std::any> keyValuePairs);

// --- checksums ------------------------------------------------------------------------------------
// The CRC-32 of ISO 3309 / ITU-T V.42 that GPT headers and entry arrays carry (zlib's crc32).
uint32_t CRC32(std::string_view bytes);
uint32_t CRC32(const void* data, size_t length);

} // namespace Globals

/*
 * Parses an integer type text into sign, size and byte order, then reads and formats fields of
 * that type. The public constructor delegates to a private one because the parsed size is already
 * needed as an argument of the base class. Single values, decimal and hex text and the size text
 * draw on read, which switches the buffer to the field's byte order for the time of the access.
 */
#include "templates/elements/IntElem.h"

#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StrValProvider.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/ViewFormatters.h"

#include <strings.h>

namespace Templates {

namespace {
bool endsWithNoCase(const std::string& s, const char* suffix)
{
    size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

bool sameNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}
} // namespace

// For "uint24BE" the "u" clears the sign, the digits give 3 bytes and the suffix gives big-endian.
// "sint16" has no suffix, so with a scope code of -1 it becomes a signed little-endian field of 2
// bytes.
IntElem::TypeInfo IntElem::parseType(const std::string& type, int32_t endianness)
{
    TypeInfo t{true, 0, EndiannessUnspecified};
    std::string rest = type;
    if (!rest.empty() && (rest[0] == 'u' || rest[0] == 'U')) {
        t.isSigned = false;
        rest.erase(0, 1);
    } else if (!rest.empty() && (rest[0] == 's' || rest[0] == 'S')) {
        rest.erase(0, 1);
    }
    AssertParsing(rest.size() >= 3 && strncasecmp(rest.c_str(), "int", 3) == 0, "int type expected");
    int bits = 0;
    size_t i = 3;
    // Stopping once bits reaches 1000 keeps a long run of digits from overflowing; such a number
    // then fails the size check.
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && bits < 1000; ++i)
        bits = bits * 10 + (rest[i] - '0');
    bool known = i > 3 && (bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64);
    AssertParsing(known, "illegal int size");
    t.bytes = bits / 8;
    // A single byte has no byte order, so it returns before one is demanded; the constructor skips
    // requireEndianness for it too.
    if (t.bytes == 1)
        return t;
    if (endsWithNoCase(rest, "le"))
        t.endianness = EndiannessLittle;
    else if (endsWithNoCase(rest, "be"))
        t.endianness = EndiannessBig;
    else
        t.endianness = endianness < 0 ? EndiannessLittle : endianness > 0 ? EndiannessBig : EndiannessUnspecified;
    AssertParsing(t.endianness != EndiannessUnspecified, "elem type's endianness is not specified");
    return t;
}

IntElem::IntElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                 const std::string& view, const std::string& type, int32_t endianness)
    : IntElem(std::move(id_), std::move(label), std::move(info), std::move(count), view, parseType(type, endianness))
{
}

IntElem::IntElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                 const std::string& view, const TypeInfo& t)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view,
               std::make_shared<FixedIntVal>(t.bytes)),
      mSigned(t.isSigned)
{
    if (t.bytes > 1)
        requireEndianness(t.endianness);
    // Names other than "hex" and "dec" are kept as they are and looked up only in Text, so an
    // unknown formatter shows up as text there and does not stop the construction.
    mFormatName = ViewAttribute("format").value_or("");
    if (sameNoCase(mFormatName, "hex"))
        mFormat = Format::Hex;
    else if (!mFormatName.empty() && !sameNoCase(mFormatName, "dec"))
        mFormat = Format::Formatter;
}

ElemValue IntElem::read(const DataView* view) const
{
    if (!view)
        throw NilObjectException("no cursor");
    DataAccessor access = view->Data(mEndianness);
    const DataCache* data = access.Data();
    // Missing data gives an empty value here; viewDecimal turns that into an exception, while
    // ElemValueToInt64 reads it as 0.
    if (!data)
        return {};
    size_t ofs = view->ElemReadOffset();
    // The order is taken from the buffer while the guard is active, so it matches the order the
    // 16-bit read below will use.
    bool le = data->LittleEndian();
    switch (ElemSize(view)) {
    case 1:
        return mSigned ? ElemValue(int32_t(data->Int8(ofs))) : ElemValue(uint32_t(data->UInt8(ofs)));
    case 2:
        return mSigned ? ElemValue(int32_t(data->Int16(ofs))) : ElemValue(uint32_t(data->UInt16(ofs)));
    case 3: {
        // Little-endian bytes 56 34 12 (hex) give low 3456 from the first two and high 12 from the
        // third, together 123456. In big-endian order the high byte comes first and the low pair
        // starts one byte later.
        uint32_t low = data->UInt16(le ? ofs : ofs + 1);
        size_t highAt = le ? ofs + 2 : ofs;
        // Only the high byte carries the sign: FF FF FF gives -1 * 65536 + 65535 = -1.
        if (mSigned)
            return int32_t(data->Int8(highAt)) * 65536 + int32_t(low);
        return uint32_t(data->UInt8(highAt)) * 65536 + low;
    }
    case 4:
        return mSigned ? ElemValue(data->Int32(ofs)) : ElemValue(data->UInt32(ofs));
    case 8:
        return mSigned ? ElemValue(data->Int64(ofs)) : ElemValue(data->UInt64(ofs));
    default:
        Templates::Assert(false, "invalid size", view);
        return {};
    }
}

ElemValue IntElem::Result(const DataView* view, bool item) const
{
    if (!view)
        throw NilObjectException("no cursor");
    if (!view->DataDirect())
        return {};
    if (IsArray() && !item)
        return Text(view, false);
    return read(view);
}

std::string IntElem::Text(const DataView* view, bool item) const
{
    if (IsArray() && !item)
        return {};
    switch (mFormat) {
    case Format::Decimal:
        return viewDecimal(view);
    case Format::Hex:
        return Globals::HexStr(ElemValueToInt64(Result(view, true)), 0);
    case Format::Formatter:
        break;
    }
    if (auto formatter = FindViewFormatter(mFormatName))
        return formatter->StrVal(view);
    return "<unknown view format: " + mFormatName + ">";
}

std::string IntElem::viewDecimal(const DataView* view) const
{
    ElemValue v = read(view);
    if (std::holds_alternative<std::monostate>(v))
        throw NilObjectException("no block data");
    // Unsigned 64-bit values are printed by their own type, because ElemValueToInt64 would turn
    // those from 2^63 up into negative numbers.
    if (auto* u = std::get_if<uint64_t>(&v))
        return Globals::IntStr(*u);
    if (auto* u = std::get_if<uint32_t>(&v))
        return Globals::IntStr(*u);
    return Globals::IntStr(ElemValueToInt64(v));
}

std::string IntElem::TypeAsString() const
{
    // No cursor is needed because the size is a FixedIntVal, which ignores it.
    int32_t bytes = ElemSize(nullptr);
    std::string name = (mSigned ? "int" : "uint") + std::to_string(bytes * 8);
    if (bytes > 1)
        name += mEndianness < 0 ? "le" : "be";
    return name;
}

std::string IntElem::internalInfo(const DataView* view, bool item) const
{
    if (IsArray() && !item)
        return arrayInfo(view, TypeAsString());
    // The info column is asked for elements that lie past the block's end too (their row says so);
    // a value that is not in the block has no size text.
    const DataCache* data = view ? view->DataDirect() : nullptr;
    if (data) {
        int64_t ofs = view->Offset(LevelElement);
        // A 4-byte field at offset 510 of a 512-byte block would end at 514, so it is left without
        // a text before Result tries to read it.
        if (ofs < 0 || ofs + ElemSize(view) > int64_t(data->Size()))
            return {};
    }
    // Only a field declared a size in bytes (view "size") gets a size text: a count, a block
    // number or a revision read as bytes would mislead (524254 blocks are no "512.0K").
    if (!HasViewAttribute("size") || !DeclaredInfo().empty())
        return {};
    int64_t v = ElemValueToInt64(Result(view, true));
    // A value of 1024 gets no size text, one of 2048 does.
    if (int32_t(uint32_t(uint64_t(v))) > 1024)
        return Globals::SizeStr(v, true);
    return {};
}

} // namespace Templates

/*
 * Parses the type name into a unit size and a byte order when the element is built, and later
 * decodes the units at the cursor into UTF-8 text. The unit size goes to BaseElem as a fixed size
 * provider, and Text and TypeAsString ask for it again through ElemSize. Text brings UTF-16 into
 * big-endian order first, so one decoder serves both byte orders.
 */
#include "templates/elements/UTFStringElem.h"

#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

#include <QString>

#include <strings.h>

namespace Templates {

namespace {
// Big-endian UTF-16 units as UTF-8 text; a surrogate without its partner shows as "?".
std::string utf16beToUtf8(const std::string& bytes)
{
    // The halved size drops an odd last byte: 5 bytes give 2 units.
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(uint8_t(bytes[2 * i]) << 8 | uint8_t(bytes[2 * i + 1]));
    return QString::fromUtf16(units.data(), qsizetype(units.size())).toStdString();
}
} // namespace

UTFStringElem::TypeInfo UTFStringElem::parseType(const std::string& id, const std::string& type,
                                                 int32_t endianness)
{
    AssertParsing(type.size() >= 3 && strncasecmp(type.c_str(), "utf", 3) == 0, "UTF type expected");
    int bits = 0;
    // The bound on bits keeps a long run of digits from overflowing: "utf99999" stops at 9999,
    // which the size check then rejects.
    for (size_t i = 3; i < type.size() && type[i] >= '0' && type[i] <= '9' && bits < 1000; ++i)
        bits = bits * 10 + (type[i] - '0');
    AssertParsing(bits == 8 || bits == 16, "illegal UTF size");
    TypeInfo t{bits / 8, endianness};
    size_t n = type.size();
    // A suffix wins over the scope's byte order, so "utf16le" is little-endian in a big-endian
    // scope too. Only a 16-bit type without a suffix depends on the scope.
    if (n >= 2 && strcasecmp(type.c_str() + n - 2, "le") == 0)
        t.endianness = EndiannessLittle;
    else if (n >= 2 && strcasecmp(type.c_str() + n - 2, "be") == 0)
        t.endianness = EndiannessBig;
    else if (t.unit == 2)
        AssertParsing(endianness != EndiannessUnspecified, "elem type's UTF endianness is not specified: " + id);
    return t;
}

// id_ is copied into the delegated call, not moved, because parseType reads it in the same
// argument list and the evaluation order there is unspecified.
UTFStringElem::UTFStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                             const std::string& view, const std::string& type, int32_t endianness)
    : UTFStringElem(id_, std::move(label), std::move(info), std::move(count), view, parseType(id_, type, endianness))
{
}

UTFStringElem::UTFStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                             const std::string& view, const TypeInfo& t)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view,
               std::make_shared<FixedIntVal>(t.unit))
{
    if (t.endianness != EndiannessUnspecified || t.unit != 1)
        requireEndianness(t.endianness);
}

std::string UTFStringElem::Text(const DataView* view, bool item) const
{
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    int64_t unit = ElemSize(view);
    int64_t count = item ? 1 : ArrayCount(view);
    // Leaving here on a negative size or count keeps the product below from turning into a huge
    // size_t.
    if (unit <= 0 || count <= 0)
        return {};
    std::string bytes = data.StringValue(ofs, size_t(unit * count));
    if (unit == 2 && mEndianness == EndiannessLittle) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    }
    size_t end = bytes.size();
    // Compares whole units, not bytes: 01 00 00 00 as UTF-16 loses its last two bytes but keeps 01
    // 00, whose low byte is zero. Zero units before the last non-zero one stay.
    while (end >= size_t(unit) && bytes.compare(end - size_t(unit), size_t(unit), std::string(size_t(unit), '\0')) == 0)
        end -= size_t(unit);
    bytes.resize(end);
    return unit == 1 ? bytes : utf16beToUtf8(bytes);
}

std::string UTFStringElem::TypeAsString() const
{
    int32_t unit = ElemSize(nullptr);
    std::string name = "utf" + std::to_string(unit * 8);
    if (unit == 2)
        name += mEndianness == EndiannessLittle ? "le" : "be";
    return name;
}

} // namespace Templates

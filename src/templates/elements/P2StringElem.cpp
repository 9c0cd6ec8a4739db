/*
 * Sets up a text field made of single bytes whose total length is either the declared count or
 * worked out from the 16-bit length in front of the text.
 */
#include "templates/elements/P2StringElem.h"

#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StringSizeProvider.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

namespace Templates {

namespace {
// Runs while the base class is being built, so a missing byte order is refused before the element
// exists. A declared count needs no length read and skips this check.
IntValProviderPtr sizeOrDefault(const IntValProviderPtr& count, int32_t endianness)
{
    // The length's own byte order is the scope's; without one it cannot be read.
    if (!count)
        AssertParsing(endianness != EndiannessUnspecified, "endianness must be specified");
    return StringSizeProvider::CountOrDefault(count, StringSizeProvider::Kind::P2String, endianness);
}
} // namespace

P2StringElem::P2StringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                           const std::string& view, int32_t endianness)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::make_shared<FixedIntVal>(1), view,
               sizeOrDefault(count, endianness), endianness)
{
}

std::string P2StringElem::Text(const DataView* view, bool item) const
{
    DataAccessor access = view ? view->Data(mEndianness) : DataAccessor(nullptr, 0);
    // The 2 is the width of the length field, matching the 2 that StringSizeProvider adds.
    return prefixedText(view, item, 2);
}

} // namespace Templates

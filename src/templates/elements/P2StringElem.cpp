#include "templates/elements/P2StringElem.h"

#include "core/Globals.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StringSizeProvider.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

#include <algorithm>

namespace Templates {

namespace {
IntValProviderPtr sizeOrDefault(const IntValProviderPtr& count, int32_t endianness)
{
    if (count)
        return count;
    // The length's own byte order is the scope's; without one it cannot be read.
    AssertParsing(endianness != EndiannessUnspecified, "endianness must be specified");
    return std::make_shared<StringSizeProvider>(StringSizeProvider::Kind::P2String, endianness);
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
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    size_t length = data.UInt16(ofs);
    if (item)
        return Globals::IntStr(uint32_t(length));
    // The text stays inside the field, whatever the length says.
    int32_t n = ElemSize(view);
    length = n < 2 ? 0 : std::min(length, size_t(n) - 2);
    return data.StringValue(ofs + 2, length);
}

} // namespace Templates

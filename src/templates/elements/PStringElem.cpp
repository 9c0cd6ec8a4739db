#include "templates/elements/PStringElem.h"

#include "core/Globals.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StringSizeProvider.h"

#include <algorithm>

namespace Templates {

namespace {
IntValProviderPtr sizeOrDefault(const IntValProviderPtr& count)
{
    return count ? count : std::make_shared<StringSizeProvider>(StringSizeProvider::Kind::PString, 0);
}
} // namespace

PStringElem::PStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                         const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::make_shared<FixedIntVal>(1), view,
               sizeOrDefault(count))
{
}

std::string PStringElem::Text(const DataView* view, bool item) const
{
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    size_t length = data.UInt8(ofs);
    if (item)
        return Globals::IntStr(uint32_t(length));
    // The text stays inside the field, whatever the length byte says.
    int32_t n = ElemSize(view);
    length = n < 1 ? 0 : std::min(length, size_t(n) - 1);
    return data.StringValue(ofs + 1, length);
}

} // namespace Templates

/*
 * Shows zero-ended text from the block as a single item whose byte size is the declared count, or
 * is found from the data when there is none.
 */
#include "templates/elements/CStringElem.h"

#include "core/Globals.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StringSizeProvider.h"
#include "templates/elements/TemplateConstants.h"

#include <cstring>

namespace Templates {

// count is copied, not moved, because mLimitedSize tests it after the base is built.
CStringElem::CStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                         const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::make_shared<FixedIntVal>(1), view,
               StringSizeProvider::CountOrDefault(count, StringSizeProvider::Kind::CString, 0)),
      mLimitedSize(count != nullptr)
{
}

std::string CStringElem::Text(const DataView* view, bool item) const
{
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    if (item)
        return Globals::IntStr(uint32_t(data.UInt8(ofs)));
    if (!mLimitedSize)
        return data.CString(ofs);
    int32_t n = ElemSize(view);
    // A negative size must stop here, before the cast to size_t makes it huge.
    if (n <= 0)
        return {};
    std::string field = data.StringValue(ofs, size_t(n));
    // Without a zero byte find gives npos and the whole field is kept.
    return field.substr(0, field.find('\0'));
}

} // namespace Templates

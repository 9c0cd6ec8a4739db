#include "templates/elements/DStringElem.h"

#include "core/DiskText.h"
#include "core/Globals.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TemplateException.h"

#include <algorithm>

namespace Templates {

namespace {
IntValProviderPtr requiredSize(IntValProviderPtr count)
{
    if (!count)
        throw TemplateException("'dstring' requires 'count' parm to specify size");
    return count;
}
} // namespace

DStringElem::DStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                         const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::make_shared<FixedIntVal>(1), view,
               requiredSize(std::move(count)))
{
}

std::string DStringElem::Text(const DataView* view, bool item) const
{
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    if (item)
        return Globals::IntStr(uint32_t(data.UInt8(ofs)));
    int32_t n = ElemSize(view);
    if (n < 1)
        return {};
    // The length byte is the field's last; the text stays in front of it. A text that starts
    // with a compression id of 8 or 16 is compressed Unicode, as UDF and ECMA-167 record theirs;
    // any other is shown as its bytes.
    size_t length = std::min<size_t>(data.UInt8(ofs + size_t(n) - 1), size_t(n) - 1);
    std::string text = DiskText::DstringText(data.StringValue(ofs, length));
    size_t end = text.find_last_not_of(" \t\r\n\v\f");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace Templates

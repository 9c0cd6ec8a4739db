/*
 * Reads an 8-byte floating-point field at the cursor and gives it as a number or as text. Both
 * forms of a single item go through read, while an array as a whole has empty text and is
 * described by internalInfo.
 */
#include "templates/elements/DoubleElem.h"

#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateConstants.h"

#include <cstdio>

namespace Templates {

DoubleElem::DoubleElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                       const std::string& view, int32_t endianness)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view,
               std::make_shared<FixedIntVal>(8), endianness)
{
}

double DoubleElem::read(const DataView* view) const
{
    if (!view)
        throw NilObjectException("no cursor");
    // The guard has to live until the value is read, since its end restores the buffer's previous
    // byte order.
    DataAccessor access = view->Data(mEndianness);
    const DataCache* data = access.Data();
    if (!data)
        throw NilObjectException("no block data");
    return data->Double(view->ElemReadOffset());
}

ElemValue DoubleElem::Result(const DataView* view, bool item) const
{
    if (IsArray() && !item)
        return Text(view, false);
    return read(view);
}

std::string DoubleElem::Text(const DataView* view, bool item) const
{
    if (IsArray() && !item)
        return {};
    // The longest output, such as a negative number with 15 digits and a three-digit exponent,
    // takes 22 characters, so 40 leaves room.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", read(view));
    return buf;
}

std::string DoubleElem::internalInfo(const DataView* view, bool item) const
{
    if (IsArray() && !item)
        return arrayInfo(view, TypeAsString());
    return {};
}

} // namespace Templates

/*
 * Covers a run of bytes as an array of one-byte items, so the count alone decides how many are
 * skipped. A missing count is refused while the base class is being built.
 */
#include "templates/elements/SkipElem.h"

#include "core/Globals.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateChecks.h"

namespace Templates {

SkipElem::SkipElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                   const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info),
               required(std::move(count), "'bytes' must be specified"), view,
               std::make_shared<FixedIntVal>(1))
{
}

std::string SkipElem::internalInfo(const DataView* view, bool) const
{
    return "(skip " + Globals::IntStr(TotalSize(view)) + " bytes)";
}

} // namespace Templates

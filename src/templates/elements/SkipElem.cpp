#include "templates/elements/SkipElem.h"

#include "core/Globals.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateChecks.h"

namespace Templates {

namespace {
IntValProviderPtr requiredCount(IntValProviderPtr count)
{
    AssertParsing(count != nullptr, "'bytes' must be specified");
    return count;
}
} // namespace

SkipElem::SkipElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                   const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info), requiredCount(std::move(count)), view,
               std::make_shared<FixedIntVal>(1))
{
}

std::string SkipElem::internalInfo(const DataView* view, bool) const
{
    return "(skip " + Globals::IntStr(TotalSize(view)) + " bytes)";
}

} // namespace Templates

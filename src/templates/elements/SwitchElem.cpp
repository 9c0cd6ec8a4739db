#include "templates/elements/SwitchElem.h"

#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/TemplateChecks.h"

namespace Templates {

SwitchElem::SwitchElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                       const std::string& view, std::shared_ptr<SwitchWrapper> s,
                       const std::shared_ptr<SwitchWrapper>& enclosing)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view, s), mSwitch(std::move(s))
{
    AssertParsing(!mSwitch->HasParentLink(), "subElem needs cloning");
    mSwitch->SetParent(enclosing);
}

// After the templates are unloaded (ReleaseNow) a view still showing the element finds no case.
bool SwitchElem::GetElem(const DataView* view, BaseElemPtr& found) const
{
    return mSwitch && mSwitch->GetElem(view, found);
}

std::string SwitchElem::Text(const DataView* view, bool item) const
{
    BaseElemPtr chosen;
    if (!GetElem(view, chosen))
        return {};
    return chosen->Text(view, item);
}

void SwitchElem::FixupStructAccess(StructWrapper* root)
{
    BaseElem::FixupStructAccess(root);
    if (mSwitch)
        mSwitch->FixupStructAccess(root);
}

void SwitchElem::ReleaseNow()
{
    BaseElem::ReleaseNow();
    // As with an embedded structure: a select that embeds itself owns itself through this element,
    // and the copy is taken out first so that walking back through here ends.
    if (std::shared_ptr<SwitchWrapper> embedded = std::move(mSwitch))
        embedded->ReleaseNow();
}

} // namespace Templates

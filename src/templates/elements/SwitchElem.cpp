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

bool SwitchElem::GetElem(const DataView* view, BaseElemPtr& found) const
{
    return mSwitch->GetElem(view, found);
}

std::string SwitchElem::Text(const DataView* view, bool item) const
{
    BaseElemPtr chosen;
    if (!mSwitch->GetElem(view, chosen))
        return {};
    return chosen->Text(view, item);
}

void SwitchElem::FixupStructAccess(StructWrapper* root)
{
    BaseElem::FixupStructAccess(root);
    mSwitch->FixupStructAccess(root);
}

void SwitchElem::ReleaseNow()
{
    BaseElem::ReleaseNow();
    if (mSwitch)
        mSwitch->ReleaseNow();
}

} // namespace Templates

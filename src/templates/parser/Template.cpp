#include "templates/parser/Template.h"

namespace Templates {

Template::Template(std::string id, std::string label, std::string labelNS)
    : id(std::move(id))
    , mLabel(std::move(label))
    , mLabelNS(std::move(labelNS))
{
}

std::string Template::Label(bool withNamespace) const
{
    if (withNamespace && !mLabelNS.empty())
        return mLabelNS + ":" + mLabel;
    return mLabel;
}

std::shared_ptr<Template> Template::Clone() const
{
    auto copy = std::make_shared<Template>(id, mLabel, mLabelNS);
    copy->theStruct = theStruct;
    copy->depLocation = depLocation;
    copy->depContent = depContent;
    copy->depEnv = depEnv;
    return copy;
}

} // namespace Templates

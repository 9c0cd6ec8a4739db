#pragma once
// A select placed in a structure (type "select"): its size, text and value are those of the case
// chosen at its position; the select is its size provider.

#include "templates/elements/BaseElem.h"

namespace Templates {

class SwitchWrapper;

class SwitchElem : public BaseElem {
public:
    // s is this element's own copy of the select (Clone); one that already has a parent link is the
    // parse error "subElem needs cloning". enclosing is the select the element is declared in, none
    // in a structure.
    SwitchElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
               std::shared_ptr<SwitchWrapper> s, const std::shared_ptr<SwitchWrapper>& enclosing);

    bool GetElem(const DataView* view, BaseElemPtr& found) const;
    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    void FixupStructAccess(StructWrapper* root) override;
    RowShape Shape() const override { return RowShape::Switch; }
    void ReleaseNow() override;
    const std::shared_ptr<SwitchWrapper>& Switch() const { return mSwitch; }

protected:
    std::string internalInfo(const DataView*, bool) const override { return "(switch)"; }

private:
    std::shared_ptr<SwitchWrapper> mSwitch;
};

} // namespace Templates

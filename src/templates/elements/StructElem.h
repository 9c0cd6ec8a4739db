#pragma once
// An element that embeds its own copy of a structure declared elsewhere (type "struct"); with a
// count an array of it. The declaration's "size" is the maximum size: every embedding is entered
// with it as its limit and the total size is capped by it. The element is its own size provider.

#include "templates/elements/BaseElem.h"

namespace Templates {

class StructWrapper;

class StructElem : public BaseElem, public IntValProvider {
public:
    // parent is the structure in which the element is declared (none for a case of a select);
    // maxSize the "size" expression or none. The element has no size until SetSubStruct.
    StructElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
               const std::shared_ptr<StructWrapper>& parent, IntValProviderPtr maxSize);

    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    void FixupStructAccess(StructWrapper* root) override;
    RowShape Shape() const override { return RowShape::Struct; }
    void ReleaseNow() override;

    const std::shared_ptr<StructWrapper>& SubStruct() const { return mSubStruct; }
    // Embeds a structure copied for this element (Clone); a structure that already has a parent
    // link is the parse error "subStruct needs cloning".
    void SetSubStruct(std::shared_ptr<StructWrapper> s);

    // The size of one embedding: the structure's Size entered at the cursor with the maximum size
    // as its limit; UndefinedValue without block data.
    int64_t IntVal(const DataView* view) override;
    bool IsFixed() override;

protected:
    std::string internalInfo(const DataView* view, bool item) const override;

private:
    std::shared_ptr<StructWrapper> mSubStruct;
    std::weak_ptr<StructWrapper> mParent;
};

} // namespace Templates

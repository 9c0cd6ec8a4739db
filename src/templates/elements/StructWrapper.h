#pragma once
// A structure: the ordered elements of a "structure" declaration, laid out once as a fixed prefix
// (the first elements whose sizes are known without data) plus one total-size provider per later
// element; its size in a block; the resolution of dotted element paths through nested structures,
// repeats and selects and up into the structures that embed it; and its copies, one per embedding.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataView.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Templates {

class StrValProvider;

class StructWrapper : public std::enable_shared_from_this<StructWrapper> {
public:
    using ElemList = std::vector<BaseElemPtr>;

    StructWrapper(std::string id, std::string label, std::string info);
    virtual ~StructWrapper();
    StructWrapper(const StructWrapper&) = delete;
    StructWrapper& operator=(const StructWrapper&) = delete;

    // Appends an element (shared by every copy of this structure).
    void Add(BaseElemPtr elem);
    // Size in bytes at the cursor (entered into this structure); -1 when a dynamic part is not
    // valid; the sum so far when the cursor reaches the structure's size limit. Lays the structure
    // out first when that has not happened yet.
    int32_t Size(const DataView* view);
    const std::string& Label() const { return mLabel; }
    // The layout pass, once per structure object (a second or re-entrant call does nothing); the
    // root goes unchanged to every element's FixupStructAccess.
    virtual void FixupStructAccess(StructWrapper* root);
    // Resolves a dotted path (ids compare ignoring case): from start's embedded structure first
    // when start is a structure element, else from this structure, climbing into the enclosing
    // structures. On success found is the element and view the cursor that stands on it (it is
    // changed only on success); otherwise found is none.
    bool GetElemInfo(const std::string& path, const BaseElem* start, DataViewPtr& view, BaseElemPtr& found);
    // A copy for one more embedding: shares the element list and summary, copies id, label, info
    // and the layout, has no parent link.
    std::shared_ptr<StructWrapper> Clone() const;
    // Drops the parent link, then releases every element, once.
    void ReleaseNow();
    // True when the layout has no dynamic parts; asserts "not fixed up yet" before the layout.
    bool IsFixed() const;

    const std::shared_ptr<StrValProvider>& SummaryExpr() const { return mSummaryExpr; }
    void SetSummaryExpr(std::shared_ptr<StrValProvider> expr) { mSummaryExpr = std::move(expr); }
    const ElemList& elems() const { return *mElems; }
    // The structure that declares the element embedding this one, or none.
    std::shared_ptr<StructWrapper> Parent() const { return mParent.lock(); }
    bool HasParentLink() const { return mHasParent; }
    // Set by the structure element that embeds this copy; parent may be none (a select's case).
    void SetParent(const std::shared_ptr<StructWrapper>& parent);
    int32_t FixedSize() const { return mFixedSize; }
    size_t DynamicPartCount() const { return mDynamicSizes.size(); }
    bool FixupDone() const { return mFixupDone; }
    bool FixupPending() const { return mFixupPending; }

    std::string id;
    std::string mLabel;
    std::string info;

private:
    StructWrapper() = default;
    bool find(const std::string& path, DataViewPtr& view, BaseElemPtr& found);

    std::shared_ptr<ElemList> mElems = std::make_shared<ElemList>();
    bool mFixupPending = false;
    std::weak_ptr<StructWrapper> mParent;
    bool mHasParent = false;
    int32_t mFixedSize = 0;
    std::vector<IntValProviderPtr> mDynamicSizes;
    bool mFixupDone = false;
    std::shared_ptr<StrValProvider> mSummaryExpr;
    bool mReleased = false;
};

using StructWrapperPtr = std::shared_ptr<StructWrapper>;

} // namespace Templates

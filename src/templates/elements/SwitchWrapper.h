#pragma once
// A select: ordered cases, each a condition and the element that applies when it holds, and an
// optional prevalidation condition. At a cursor the first case whose condition holds is chosen;
// later conditions are not evaluated. A condition that fails to run counts as no match.

#include "templates/elements/BaseElem.h"
#include "templates/elements/IntValProvider.h"

#include <memory>
#include <string>
#include <vector>

namespace Templates {

class BoolValProvider;
class StructWrapper;

class SwitchWrapper : public IntValProvider {
public:
    SwitchWrapper(std::string id, std::string label, std::string info);

    void FixupStructAccess(StructWrapper* root);
    // A copy for one more embedding: shares the cases and the prevalidation, no parent link.
    std::shared_ptr<SwitchWrapper> Clone() const;
    void ReleaseNow();
    // The chosen case element's total size at the cursor, 0 when no case matches.
    int64_t IntVal(const DataView* view) override;
    bool IsFixed() override { return false; }
    void AddCase(std::shared_ptr<BoolValProvider> condition, BaseElemPtr elem);
    // The chosen case's element; false (found untouched) when no case matches.
    bool GetElem(const DataView* view, BaseElemPtr& found) const;
    std::string DebugDescription() const { return id; }
    void SetPrevalidateExpr(std::shared_ptr<BoolValProvider> condition);

    // Set by the select element that embeds this copy: the enclosing select, none in a structure.
    bool HasParentLink() const { return mHasParent; }
    void SetParent(const std::shared_ptr<SwitchWrapper>& parent);
    std::shared_ptr<SwitchWrapper> Parent() const { return mParent.lock(); }
    size_t CaseCount() const { return mCases->size(); }

    std::string id;
    std::string info;
    std::string mLabel;

private:
    struct Case {
        std::shared_ptr<BoolValProvider> match;
        BaseElemPtr elem;
    };
    SwitchWrapper() = default;
    // The index of the chosen case, or -1.
    int32_t matchElem(const DataView* view) const;

    std::shared_ptr<std::vector<Case>> mCases = std::make_shared<std::vector<Case>>();
    std::shared_ptr<std::shared_ptr<BoolValProvider>> mPrevalidate =
        std::make_shared<std::shared_ptr<BoolValProvider>>();
    std::weak_ptr<SwitchWrapper> mParent;
    bool mHasParent = false;
};

} // namespace Templates

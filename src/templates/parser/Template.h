#pragma once
// A template: the root structure that lays a block out, up to three match rules that decide whether
// it applies to a block (context, location, content), and the priority that settles which of several
// matching templates is shown. Copies made by Clone share the structure and the rules.

#include <cstdint>
#include <memory>
#include <string>

class DataCache;

namespace Templates {

class BoolExpr;
class DataView;
class StructWrapper;
class ViewContext;

class Template {
public:
    Template(std::string id, std::string label, std::string labelNS);

    // Whether the template applies to the block shown in the context, starting at the offset.
    bool Matches(const std::shared_ptr<ViewContext>& context, const std::shared_ptr<DataCache>& data,
                 int32_t offset) const;
    // The three rule checks; a rule that fails to run counts as not satisfied.
    bool MatchesData(const DataView& cursor) const;
    bool MatchesLocation(const DataView& cursor) const;
    bool MatchesContext(const DataView& cursor) const;

    // The label, with the namespace's label in front when asked and there is one.
    std::string Label(bool withNamespace) const;
    // Binds the root structure and the rules to the root structure, once, when the template ends.
    void FixupStructAccess();
    // A copy with the same texts, structure and rules, and priority 0.
    std::shared_ptr<Template> Clone() const;
    std::string DebugDescription() const { return mLabel; }

    int32_t Priority() const { return mPriority; }
    void SetPriority(int32_t priority) { mPriority = priority; }

    std::shared_ptr<StructWrapper> theStruct;
    std::shared_ptr<BoolExpr> depLocation;
    std::shared_ptr<BoolExpr> depContent;
    std::shared_ptr<BoolExpr> depEnv;
    std::string id;
    std::string mLabel;

private:
    int32_t mPriority = 0;
    std::string mLabelNS;
};

} // namespace Templates

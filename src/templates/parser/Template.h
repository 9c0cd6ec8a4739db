#pragma once
// A template: the root structure that lays a block out, up to three match rules that decide whether
// it applies to a block (context, location, content), and the priority that settles which of several
// matching templates is shown. Copies made by Clone share the structure and the rules.

#include "templates/elements/TemplateIntf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Templates {

class BoolExpr;
class DataView;

class Template : public TemplateIntf, public std::enable_shared_from_this<Template> {
public:
    Template(std::string id, std::string label, std::string labelNS);

    // Whether the template applies to the block shown in the context, starting at the offset; no
    // block or an empty one matches nothing. Asserts "context missing" without a context.
    bool Matches(const std::shared_ptr<ViewContextIntf>& context, const std::shared_ptr<DataCache>& data,
                 int32_t offset) override;
    // The three rule checks; a rule that fails to run counts as not satisfied.
    bool MatchesData(const DataView& cursor) const;
    bool MatchesLocation(const DataView& cursor) const;
    bool MatchesContext(const DataView& cursor) const;

    std::string Label(bool withNamespace) const override;
    // Lays the root structure out and binds it and the rules to it, once, when the template ends.
    void FixupStructAccess();
    // A copy with the same texts, structure and rules, and priority 0.
    std::shared_ptr<Template> Clone() const;
    std::string DebugDescription() const override { return mLabel; }
    const std::string& ID() const override { return id; }
    std::shared_ptr<StructWrapper> TheStruct() const override { return theStruct; }

    int32_t Priority() const override { return mPriority; }
    void SetPriority(int32_t priority) { mPriority = priority; }

    std::shared_ptr<StructWrapper> theStruct;
    std::shared_ptr<BoolExpr> depLocation;
    std::shared_ptr<BoolExpr> depContent;
    std::shared_ptr<BoolExpr> depEnv;
    std::string id;
    std::string mLabel;

private:
    bool check(const std::shared_ptr<BoolExpr>& rule, const DataView& cursor, bool whenAbsent,
               const char* place) const;

    int32_t mPriority = 0;
    std::string mLabelNS;
};

} // namespace Templates

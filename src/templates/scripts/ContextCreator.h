#pragma once
// A child-context declaration of a context rule: the context type whose rules make the children,
// the condition under which it applies, the label of the children and the actions that build each
// child from its parent context.

#include <memory>
#include <string>
#include <vector>

class ViewContext;

namespace Templates {

class BoolExpr;
class ContextRules;
class UserAction;

class ContextCreator {
public:
    // An empty type is the parse error "type must be specified".
    ContextCreator(std::string label, std::string nameSpace, std::string type);

    void AddAction(std::shared_ptr<UserAction> action);
    // The child of parent that rule makes: id of the rule, label and namespace of this declaration,
    // the parent's container and properties built by the actions in order. Asserts "ref'd context
    // not found for: " + label without a rule; an action's failure ends it and drops the child. A
    // parent nested kMaxDepth deep (a rule that derives from itself) is refused.
    std::shared_ptr<ViewContext> NewContext(const std::shared_ptr<ViewContext>& parent, const ContextRules* rule) const;
    // Rewrites the element accesses of the add-property expressions against the template that the
    // setTemplate actions before them name, where it is known already.
    void FixupStructAccess();
    const std::string& Type() const { return mType; }

    static constexpr int kMaxDepth = 32;

    std::shared_ptr<BoolExpr> mValidate;
    std::string mLabel;

private:
    std::string mType;
    std::string mNS;
    std::vector<std::shared_ptr<UserAction>> mActions;
};

} // namespace Templates

/*
 * Creates child view contexts and prepares the actions that fill them. NewContext checks the
 * nesting depth, builds the child from the rule and the parent, and then applies the actions in
 * the order AddAction entered them. The actions work on one shared state, whose child is the
 * result.
 */
#include "templates/scripts/ContextCreator.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "templates/elements/ElemYield.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/scripts/ContextRules.h"
#include "templates/scripts/UserAction.h"
#include "templates/scripts/ViewContext.h"

namespace Templates {

ContextCreator::ContextCreator(std::string label, std::string nameSpace, std::string type)
    : mLabel(std::move(label))
    , mType(std::move(type))
    , mNS(std::move(nameSpace))
{
    // Tests the member, because the parameter has already been moved from.
    AssertParsing(!mType.empty(), "type must be specified");
}

void ContextCreator::AddAction(std::shared_ptr<UserAction> action)
{
    mActions.push_back(std::move(action));
}

std::shared_ptr<ViewContext> ContextCreator::NewContext(const std::shared_ptr<ViewContext>& parent,
                                                        const ContextRules* rule) const
{
    if (!rule)
        Exceptions::Assert(false, "ref'd context not found for: " + mLabel);
    int depth = 0;
    // Counts the parent and its ancestors, which also stops rules that derive from each other
    // without end. If kMaxDepth were 3, a parent with one ancestor would pass and one with two
    // would throw.
    for (const ViewContext* p = parent.get(); p; p = p->ParentContext().get())
        if (++depth >= kMaxDepth)
            throw RuntimeException("Contexts nest deeper than " + std::to_string(kMaxDepth) + " levels at " + mLabel);
    NewContextState state;
    state.parent = parent;
    state.child = std::make_shared<ViewContext>(rule->mID, mLabel, mNS, parent);
    state.label = mLabel;
    // The parent must not be null here, although the depth loop would accept it.
    state.container = parent->TheContainer();
    for (const std::shared_ptr<UserAction>& action : mActions) {
        action->Apply(state);
        YieldStep();
    }
    return state.child;
}

void ContextCreator::FixupStructAccess()
{
    // Starts empty and is handed to the actions in the same order in which NewContext applies
    // them.
    std::shared_ptr<TemplateIntf> current;
    for (const std::shared_ptr<UserAction>& action : mActions) {
        action->FixupStructAccess(current);
        YieldStep();
    }
}

} // namespace Templates

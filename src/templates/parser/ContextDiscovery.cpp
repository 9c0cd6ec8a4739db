// Context discovery: the context rules of the template file turn a container into its tree of view
// contexts (partitions, volumes, sub-containers), listed depth first.

#include "templates/parser/Templates.h"

#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "templates/elements/DataView.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/scripts/ContextCreator.h"
#include "templates/scripts/ContextRules.h"
#include "templates/scripts/ViewContext.h"

namespace Templates {

namespace {

// How deep contexts derive from contexts; crafted disk data cannot make the walk go further.
constexpr int kMaxContextDepth = ContextCreator::kMaxDepth;

bool Valid(const ContextRules& rule, const DataView& cursor)
{
    return !rule.mValidation || rule.mValidation->EvalsTrue(&cursor);
}

// Runs one step of the walk; a run-time failure in it drops what it would have added (what it
// added before the failure stays) and is logged. A stopped thread or the program's end passes.
template <typename Step>
void Guarded(const char* place, Step step)
{
    try {
        step();
    } catch (const ThreadEndException&) {
        throw;
    } catch (const EndException&) {
        throw;
    } catch (const RuntimeException& e) {
        LogExceptionIgnored(e, place);
    }
}

} // namespace

std::vector<std::shared_ptr<ContextRules>> contextsForType(const std::string& type)
{
    std::vector<std::shared_ptr<ContextRules>> rules;
    for (const auto& entry : Contexts().Entries()) {
        const auto& types = entry.value->mForTypes;
        bool taken = type.empty() && types.empty();
        for (size_t i = 0; !taken && i < types.size(); ++i)
            taken = SameText(types[i], type);
        if (taken)
            rules.push_back(entry.value);
    }
    return rules;
}

ViewContextList FindAllViewContexts(const std::shared_ptr<Container>& container)
{
    WaitForLoadToFinish();
    ViewContextList result;
    for (const auto& rule : contextsForType("")) {
        // A root rule that fails is skipped like a failing child rule.
        Guarded("Templates.FindAllViewContexts", [&] {
            auto context = std::make_shared<ViewContext>(rule->mID, container->LocalShortName(), container);
            DataViewPtr cursor = DataView::New(context);
            if (!Valid(*rule, *cursor))
                return;
            result.push_back(context);
            analyseChildren(rule->mChildContext, *cursor, result, 1);
        });
        Thread::YieldNow();
    }
    return result;
}

void analyseChildren(const std::vector<std::shared_ptr<ContextCreator>>& declarations, const DataView& cursor,
                     ViewContextList& result, int depth)
{
    if (depth > kMaxContextDepth) {
        LogExceptionIgnored(StackOverflowException("contexts derive deeper than " + std::to_string(kMaxContextDepth) +
                                                   " levels"),
                            "Templates0.analyseChildren");
        return;
    }
    auto parent = std::static_pointer_cast<ViewContext>(cursor.env());
    for (const auto& declaration : declarations) {
        // The condition runs outside the guard: when it fails, the rest of this level is skipped
        // and the level above drops the rule it was walking.
        if (!declaration->mValidate->EvalsTrue(&cursor))
            continue;
        for (const auto& rule : contextsForType(declaration->Type())) {
            Guarded("Templates0.analyseChildren", [&] {
                std::shared_ptr<ViewContext> child = declaration->NewContext(parent, rule.get());
                if (Contains(result, *child))
                    return;
                DataViewPtr childCursor = DataView::New(child);
                if (!Valid(*rule, *childCursor))
                    return;
                result.push_back(child);
                analyseChildren(rule->mChildContext, *childCursor, result, depth + 1);
            });
            Thread::YieldNow();
        }
        Thread::YieldNow();
    }
}

bool Contains(const ViewContextList& list, const ViewContext& context)
{
    for (const auto& element : list)
        if (element->IsEqualTo(context))
            return true;
    return false;
}

bool OccursPreviously(const ViewContext& context, const ViewContextList& list)
{
    WaitForLoadToFinish();
    for (const auto& element : list) {
        if (element.get() == &context)
            return false;
        if (context.IsEqualTo(*element))
            return true;
    }
    return false;
}

} // namespace Templates

/*
 * Runs the struct-access fix-ups of a rule's child declarations as one best-effort pass and logs a
 * failure under the rule's id.
 */
#include "templates/scripts/ContextRules.h"

#include "framework/RuntimeException.h"
#include "templates/elements/ElemYield.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/scripts/ContextCreator.h"

namespace Templates {

ContextRules::ContextRules(std::string id, std::string label, std::vector<std::string> forTypes, std::string nameSpace)
    : mForTypes(std::move(forTypes))
    , mID(std::move(id))
    , mLabel(std::move(label))
    , mNS(std::move(nameSpace))
{
}

void ContextRules::FixupStructAccess()
{
    // The try encloses the whole loop, so declarations before the failing one stay rewritten and
    // those after it are not reached.
    try {
        for (const std::shared_ptr<ContextCreator>& declaration : mChildContext) {
            declaration->FixupStructAccess();
            YieldStep();
        }
    } catch (const RuntimeException& error) {
        LogExceptionIgnored(error, "ContextRules.FixupStructAccess " + mID);
    }
}

} // namespace Templates

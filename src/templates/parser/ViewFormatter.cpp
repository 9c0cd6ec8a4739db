/*
 * Evaluates an optional string expression at a cursor; until SetCode supplies one, the text is
 * empty.
 */
#include "templates/parser/ViewFormatter.h"

#include "templates/scripts/StrExpr.h"

namespace Templates {

ViewFormatter::ViewFormatter(std::string id)
    : mID(std::move(id))
{
}

void ViewFormatter::SetCode(std::shared_ptr<StrExpr> code)
{
    mCode = std::move(code);
}

std::string ViewFormatter::Evaluate(const DataView* cursor)
{
    return mCode ? mCode->StrVal(cursor) : std::string();
}

} // namespace Templates

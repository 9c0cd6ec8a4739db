/*
 * Turns a text expression into code that assigns its last line to p_resultStr, which StrVal reads
 * from the context that Execute returns.
 */
#include "templates/scripts/StrExpr.h"

#include "templates/scripts/TmplScriptContext.h"

namespace Templates {

StrExpr::StrExpr(const std::string& expression, const BaseElem* elem, int32_t endianness,
                   const std::string& globalCode, const std::string& nameSpace, const std::string& where,
                 const std::string& subroutines)
    : AnyExpr(withResult("p_resultStr = ", expression), elem, endianness, globalCode, nameSpace, where,
              subroutines)
{
    // Kept without the assignment, since Clone passes it through this constructor, which adds the
    // assignment again.
    mOrigSrc = expression;
    prepareOrRaise();
}

ViewContext::Value StrExpr::Result(const DataView* view)
{
    return StrVal(view);
}

std::string StrExpr::StrVal(const DataView* view)
{
    return Execute(cursorOf(view)).p_resultStr;
}

std::shared_ptr<StrExpr> StrExpr::Clone() const
{
    return std::make_shared<StrExpr>(mOrigSrc, mStructElem, mOrigEndian, globalCode(), mNamespace, mWhere,
                                     mOrigSubroutines);
}

} // namespace Templates

/*
 * Turns a condition into a script that assigns its last line to p_resultBool. The constructor
 * compiles it, and each evaluation runs it and reads that property.
 */
#include "templates/scripts/BoolExpr.h"

#include "templates/scripts/TmplScriptContext.h"

namespace Templates {

BoolExpr::BoolExpr(const std::string& expression, const BaseElem* elem, int32_t endianness,
                   const std::string& globalCode, const std::string& nameSpace, const std::string& where,
                 const std::string& subroutines)
    : AnyExpr(withResult("p_resultBool = ", expression), elem, endianness, globalCode, nameSpace, where,
              subroutines)
{
    // Clone needs the text without the assignment, since the constructor adds it again; cloning
    // the wrapped source would assign twice.
    mOrigSrc = expression;
    prepareOrRaise();
}

ViewContext::Value BoolExpr::Result(const DataView* view)
{
    return EvalsTrue(view);
}

bool BoolExpr::EvalsTrue(const DataView* view)
{
    return Execute(cursorOf(view)).p_resultBool;
}

std::shared_ptr<BoolExpr> BoolExpr::Clone() const
{
    return std::make_shared<BoolExpr>(mOrigSrc, mStructElem, mOrigEndian, globalCode(), mNamespace, mWhere,
                                     mOrigSubroutines);
}

} // namespace Templates

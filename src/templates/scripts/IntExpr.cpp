/*
 * Turns an expression text into code that assigns its last line to p_resultInt, or holds a plain
 * number without code. Both kinds meet in IntVal, which returns the stored number or runs the code
 * at the cursor and reads p_resultInt from the script context. Result only wraps IntVal for
 * callers that want a general value.
 */
#include "templates/scripts/IntExpr.h"

#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TemplateException.h"
#include "templates/scripts/TmplScriptContext.h"

namespace Templates {

namespace {

// "0x" (any letter case) at the very start becomes the language's "&H".
std::string hexPrefixed(const std::string& text)
{
    // "0x1F" gives "&H1F"; a "0x" further on, as in "1 + 0x1F", stays as it is.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return "&H" + text.substr(2);
    return text;
}

} // namespace

IntExpr::IntExpr(const std::string& expression, const BaseElem* elem, int32_t endianness,
                 const std::string& globalCode, const std::string& nameSpace, const std::string& where,
                 const std::string& subroutines)
    : AnyExpr(withResult("p_resultInt = ", hexPrefixed(expression)), elem, endianness, globalCode, nameSpace, where,
              subroutines)
{
    // Kept without the result assignment, because Clone passes this text to the constructor again,
    // which adds the assignment itself. A text that already starts with "&H" goes through the hex
    // step unchanged.
    mOrigSrc = hexPrefixed(expression);
    prepareOrRaise();
}

IntExpr::IntExpr(int64_t value, bool infinite)
    : mFixedResult(value)
    , mIsInfinite(infinite)
{
}

std::shared_ptr<IntExpr> IntExpr::MakeNew(const std::string& expression, const BaseElem* elem, int32_t endianness,
                                          const std::string& globalCode, const std::string& nameSpace,
                                          const std::string& where)
{
    try {
        return std::make_shared<IntExpr>(expression, elem, endianness, globalCode, nameSpace, where);
    } catch (const RuntimeException&) {
        return nullptr;
    }
}

ViewContext::Value IntExpr::Result(const DataView* view)
{
    return IntVal(view);
}

int64_t IntExpr::IntVal(const DataView* view)
{
    if (!mIsDynamic)
        return mFixedResult;
    int64_t result = Execute(cursorOf(view)).p_resultInt;
    // UndefinedValue doubles as the mark for no result, so code that really computes that number
    // raises as well.
    if (result == int64_t(UndefinedValue)) {
        mErrMsg = "Dynamic value could not be determined";
        throw DynamicElemException(mErrMsg);
    }
    return result;
}

std::shared_ptr<IntExpr> IntExpr::Clone() const
{
    if (!mIsDynamic)
        return std::make_shared<IntExpr>(mFixedResult, false);
    return std::make_shared<IntExpr>(mOrigSrc, mStructElem, mOrigEndian, globalCode(), mNamespace, mWhere,
                                     mOrigSubroutines);
}

} // namespace Templates

#pragma once
// The common base of the typed expressions: template code whose last line yields the value of an
// attribute (a count, a size, a condition, a summary, a property value). The kinds put their result
// assignment before the last line and read the host's result property after each run; every
// evaluation runs the code again.

#include "templates/scripts/TmplScript.h"
#include "templates/scripts/ViewContext.h"

#include <memory>

namespace Templates {

class AnyExpr : public TmplScript {
public:
    using TmplScript::TmplScript;

    // The value at the cursor as a property value (integer, text or boolean).
    virtual ViewContext::Value Result(const DataView* view) = 0;
    // A new expression of the same kind built from the text before any rewrite, compiled anew with
    // its own host; it shares only the element.
    virtual std::shared_ptr<AnyExpr> CloneExpr() const = 0;

protected:
    // The cursor as the runner takes it; none stays none.
    static DataViewPtr cursorOf(const DataView* view) { return view ? view->shared_from_this() : nullptr; }
    // Compiles the wrapped code; VxScriptException with the compile error text when it fails.
    void prepareOrRaise();
    // The assignment text put before the last line, and the expression text it was put before.
    static std::string withResult(const char* assignment, const std::string& expression);
};

} // namespace Templates

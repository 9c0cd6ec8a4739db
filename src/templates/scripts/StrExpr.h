#pragma once
// A text expression: template code whose last line gives a text (a summary, a property value,
// a view formatter).

#include "templates/elements/StrValProvider.h"
#include "templates/scripts/AnyExpr.h"

#include <memory>
#include <string>

namespace Templates {

class StrExpr : public AnyExpr, public StrValProvider {
public:
    // Compiles the code; VxScriptException with the compile error text when it does not compile,
    // OutOfBoundsException for an empty or blank text.
    StrExpr(const std::string& expression, const BaseElem* elem, int32_t endianness, const std::string& globalCode,
             const std::string& nameSpace, const std::string& where,
             const std::string& subroutines = {});

    ViewContext::Value Result(const DataView* view) override;
    std::string StrVal(const DataView* view) override;
    std::shared_ptr<StrExpr> Clone() const;
    std::shared_ptr<AnyExpr> CloneExpr() const override { return Clone(); }
};

} // namespace Templates

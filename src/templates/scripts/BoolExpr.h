#pragma once
// A boolean expression: template code whose last line gives a condition (a select's case, a
// validation, a match rule).

#include "templates/elements/BoolValProvider.h"
#include "templates/scripts/AnyExpr.h"

#include <memory>
#include <string>

namespace Templates {

class BoolExpr : public AnyExpr, public BoolValProvider {
public:
    // Compiles the code; VxScriptException with the compile error text when it does not compile,
    // OutOfBoundsException for an empty or blank text.
    BoolExpr(const std::string& expression, const BaseElem* elem, int32_t endianness, const std::string& globalCode,
             const std::string& nameSpace, const std::string& where,
             const std::string& subroutines = {});

    ViewContext::Value Result(const DataView* view) override;
    bool EvalsTrue(const DataView* view) override;
    std::shared_ptr<BoolExpr> Clone() const;
    std::shared_ptr<AnyExpr> CloneExpr() const override { return Clone(); }
};

} // namespace Templates

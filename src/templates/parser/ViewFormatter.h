#pragma once
// A view formatter of the template file: a named string expression that turns an element's value
// into its text (an integer element names it in its "format" view attribute).

#include "templates/elements/StrValProvider.h"

#include <memory>
#include <string>

namespace Templates {

class StrExpr;

class ViewFormatter : public StrValProvider {
public:
    ViewFormatter() = default;
    explicit ViewFormatter(std::string id);

    const std::string& ID() const { return mID; }
    void SetCode(std::shared_ptr<StrExpr> code);
    // The expression's text at the cursor; the empty text for a formatter declared without code.
    // A run-time error of the expression reaches the caller.
    std::string Evaluate(const DataView* cursor);
    std::string StrVal(const DataView* cursor) override { return Evaluate(cursor); }

private:
    std::string mID;
    std::shared_ptr<StrExpr> mCode;
};

} // namespace Templates

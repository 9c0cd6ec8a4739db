#pragma once
// A text evaluated at a cursor: summaries of elements and structures and the view formatters (the
// template scripts' string expressions implement it).

#include <string>

namespace Templates {

class DataView;

class StrValProvider {
public:
    virtual ~StrValProvider() = default;

    // The text at the cursor; a script run-time error raises VxScriptException.
    virtual std::string StrVal(const DataView* view) = 0;
};

} // namespace Templates

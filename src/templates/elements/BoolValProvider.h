#pragma once
// A condition evaluated at a cursor: what a select's cases and its prevalidation ask (the template
// scripts' boolean expressions implement it).

namespace Templates {

class DataView;

class BoolValProvider {
public:
    virtual ~BoolValProvider() = default;

    // True when the condition holds at the cursor (none: no block data). A script that ends in a
    // run-time error raises VxScriptException; selects count that as "no match".
    virtual bool EvalsTrue(const DataView* view) = 0;
};

} // namespace Templates

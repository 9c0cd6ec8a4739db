#pragma once
// What the cursor needs of the view context a block belongs to; the template scripts' ViewContext
// implements it (and callers that need more cast the cursor's env to it).

#include <string>

namespace Templates {

class ViewContextIntf {
public:
    virtual ~ViewContextIntf() = default;
    // The context's label as stored; the cursor puts it into its description.
    virtual std::string DebugDescription() const = 0;
};

} // namespace Templates

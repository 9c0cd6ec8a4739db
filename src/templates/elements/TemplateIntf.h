#pragma once
// What the cursor needs of the template it interprets; the registry's Template implements it.

#include <string>

namespace Templates {

class TemplateIntf {
public:
    virtual ~TemplateIntf() = default;
    // The template's label; the cursor puts it into its description.
    virtual std::string DebugDescription() const = 0;
};

} // namespace Templates

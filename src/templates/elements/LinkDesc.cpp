/*
 * Checks a link's text before storing it, so a refused text changes nothing.
 */
#include "templates/elements/LinkDesc.h"

#include "templates/elements/TemplateChecks.h"

namespace Templates {

void LinkDesc::setValue(const std::string& value)
{
    AssertParsing(value == "*", "link value must be \"*\"");
    mvalue = value;
}

} // namespace Templates

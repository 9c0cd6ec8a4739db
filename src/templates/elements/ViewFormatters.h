#pragma once
// The integer element's way to the view formatters that the template file registers: the registry
// installs a lookup, the element asks it by the text of its "format" view attribute.

#include <functional>
#include <memory>
#include <string>

namespace Templates {

class StrValProvider;

// The formatter registered under the name (letter case ignored by the registry), or none.
std::shared_ptr<StrValProvider> FindViewFormatter(const std::string& name);

// Installed by the registry at start-up; empty: no formatters.
using ViewFormatterLookup = std::function<std::shared_ptr<StrValProvider>(const std::string& name)>;
void SetViewFormatterLookup(ViewFormatterLookup lookup);

} // namespace Templates

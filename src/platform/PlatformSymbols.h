#pragma once
// The lookup of a platform function by its name in a named library, made afresh at every call.
// A function the library does not export raises FunctionNotFoundException naming both.

#include <string>

namespace PlatformSymbols {

using Function = void (*)();

Function Lookup(const std::string& function, const std::string& library);

// Tests take a function away (and give it back) to see what its callers do without it.
void SetHidden(const std::string& function, bool hidden);

} // namespace PlatformSymbols

// The object layer's functions live in the library "Carbon.framework".
#define CF_BY_NAME(fn) \
    (reinterpret_cast<decltype(&PlatformCF::fn)>(PlatformSymbols::Lookup(#fn, "Carbon.framework")))

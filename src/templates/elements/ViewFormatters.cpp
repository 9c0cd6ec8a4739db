/*
 * Keeps the installed lookup in a function-local static, built on first use, and answers none for
 * every name while that lookup is empty.
 */
#include "templates/elements/ViewFormatters.h"

#include "templates/elements/StrValProvider.h"

namespace Templates {

namespace {
ViewFormatterLookup& lookup()
{
    static ViewFormatterLookup fn;
    return fn;
}
} // namespace

std::shared_ptr<StrValProvider> FindViewFormatter(const std::string& name)
{
    const ViewFormatterLookup& fn = lookup();
    return fn ? fn(name) : nullptr;
}

void SetViewFormatterLookup(ViewFormatterLookup fn)
{
    lookup() = std::move(fn);
}

} // namespace Templates

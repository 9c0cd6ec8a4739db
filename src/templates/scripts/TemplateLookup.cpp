/*
 * Keeps one process-wide registry pointer; Set replaces it without taking ownership.
 */
#include "templates/scripts/TemplateLookup.h"

namespace {
Templates::TemplateLookup* gLookup = nullptr;
}

Templates::TemplateLookup* Templates::TemplateLookup::Get()
{
    return gLookup;
}

void Templates::TemplateLookup::Set(TemplateLookup* lookup)
{
    gLookup = lookup;
}

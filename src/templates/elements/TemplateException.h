#pragma once
// The two exception kinds of the template system. They live with the elements, the lowest template
// library, because the elements and the expressions above them raise them.

#include "framework/RuntimeException.h"

namespace Templates {

// A template declaration that cannot be built ("'dstring' requires 'count' parm to specify size").
DRAVIK_EXCEPTION(TemplateException, RuntimeException)

// An integer expression whose result is UndefinedValue: "Dynamic value could not be determined".
DRAVIK_EXCEPTION(DynamicElemException, RuntimeException)

} // namespace Templates

/*
 * Gives other threads a turn, except on the main context.
 */
#include "templates/elements/ElemYield.h"

#include "framework/Thread.h"

namespace Templates {

void YieldStep()
{
    if (!Thread::OnMainContext())
        Thread::YieldWhenDue();
}

} // namespace Templates

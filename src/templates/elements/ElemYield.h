#pragma once
// The yield of the template loops (element walks, layout, case tests, stack copies): on a
// cooperative thread, once its time slice is used, the other threads get a turn. On the main
// context it does nothing, like a script run there: the caller's own event handling must not run
// inside a decode.

namespace Templates {

void YieldStep();

} // namespace Templates

// Linked into the test programs that drive the program's classes straight from their tests' bodies,
// with no window to click (dravik_tests(... DRIVES_CLASSES)): there, a call made straight from a
// test's body on the main context is the test's own, as if made inside a TestsOwnUse. What an event
// or a cooperative thread runs is checked as everywhere.
#include "TestSupport.h"

namespace TestSupport {
extern const bool kBodiesAreTheTestsOwn = true;
}

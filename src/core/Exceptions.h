#pragma once
// Assertions and the kinds of exception. Two kinds of failure, two mechanisms: a broken precondition
// of our own code raises AssertException with a fixed text; bad input from outside (a disk, a file,
// a script, a peer, the user) is never an assertion but a result the caller words for the user.
//
// Each layer reports failure one way:
// - disks and containers (DiskAccessor, Container): false or none, the reason in LastErrorMsg;
// - readers of on-disk structures (partition maps, volumes, journal entries): a result and a list
//   of the problems found, kept with the object that read them;
// - exceptions: AssertException for our own broken preconditions, and the kinds the design names
//   for its own cases (bounds, casts, stopped threads, quitting, scripts).
// A failure that callers must tell apart from others gets an exception kind of its own (or a
// result of its own); no caller decides by matching a message text.

#include "framework/RuntimeException.h"

#include <string>

namespace Exceptions {

class AssertException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
    std::unique_ptr<RuntimeException> Clone() const override { return std::make_unique<AssertException>(*this); }
};

// Raises AssertException with the message when the condition is false, unless the program quits.
void Assert(bool condition, const std::string& message);
// The same for a fixed text, made a string only when the condition is false: hot paths assert on
// every call.
inline void Assert(bool condition, const char* message)
{
    if (!condition)
        Assert(condition, std::string(message));
}

// A short readable name of the exception's kind, with " (message)" when asked for and not empty.
std::string Description(const RuntimeException* exception, bool withMessage);

// Once the program quits, assertions stand down. The application sets this; nothing else does.
void SetQuitting(bool quitting);
bool IsQuitting();

} // namespace Exceptions

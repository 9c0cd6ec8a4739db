#pragma once
// Assertions and the kinds of exception. Two kinds of failure, two mechanisms: a broken precondition
// of our own code raises AssertException with a fixed text; bad input from outside (a disk, a file,
// a script, a peer, the user) is never an assertion but a result the caller words for the user.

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

// A short readable name of the exception's kind, with " (message)" when asked for and not empty.
std::string Description(const RuntimeException* exception, bool withMessage);

// Once the program quits, assertions stand down. The application sets this; nothing else does.
void SetQuitting(bool quitting);
bool IsQuitting();

} // namespace Exceptions

#pragma once
// Assertions and the report of exceptions that nothing else caught.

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

// Logs the exception and shows the internal-error dialog; false for the quit exception, which is
// left to the caller. Called outside any catch block (it may yield).
bool HandleUnhandledException(const RuntimeException& exception);

} // namespace Exceptions

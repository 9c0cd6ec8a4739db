#pragma once

#include <string>

class RuntimeException;

namespace Logging {

// One entry in the debug log, the message unchanged (control characters are escaped on the way).
void LogProblem(const std::string& message);
// The entry of an exception that a handler deals with by going on: "Ignoring exception in ", the
// place ("Class.method"), ": " and the exception's description with its message.
void LogExceptionIgnored(const std::string& place, const RuntimeException& exception);

} // namespace Logging

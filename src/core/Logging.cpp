/*
 * Sends problem messages to the debug log; the entry for an ignored exception is put together here
 * and passes through LogProblem.
 */
#include "core/Logging.h"

#include "core/Exceptions.h"
#include "framework/Seams.h"

namespace Logging {

void LogProblem(const std::string& message)
{
    Seams::Log(Seams::LogLevel::Debug, message);
}

void LogExceptionIgnored(const std::string& place, const RuntimeException& exception)
{
    LogProblem("Ignoring exception in " + place + ": " + Exceptions::Description(&exception, true));
}

} // namespace Logging

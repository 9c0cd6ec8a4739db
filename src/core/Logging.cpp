#include "core/Logging.h"

#include "framework/Seams.h"

namespace Logging {

void LogProblem(const std::string& message)
{
    Seams::Log(Seams::LogLevel::Debug, message);
}

} // namespace Logging

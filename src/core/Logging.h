#pragma once

#include <string>

namespace Logging {

// One entry in the debug log, the message unchanged (control characters are escaped on the way).
void LogProblem(const std::string& message);

} // namespace Logging

#pragma once
// The report of exceptions that nothing else caught: a log line and the internal-error dialog.

class RuntimeException;

namespace ExceptionReport {

// Logs the exception and shows the internal-error dialog; false for the quit exception, which is
// left to the caller. Called outside any catch block (it may yield).
bool HandleUnhandledException(const RuntimeException& exception);

} // namespace ExceptionReport

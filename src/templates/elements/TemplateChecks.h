#pragma once
// The template system's two assertions: Assert while templates are evaluated (with the cursor's
// description), AssertParsing while the template file loads (the parser reports it as its one
// parse error).

#include <functional>
#include <string>

class RuntimeException;

namespace Templates {

class DataView;

// When the condition is false: Exceptions::Assert(false, "In " + cursor description + ":\n" +
// message) with a cursor, Exceptions::Assert(false, message) without one.
void Assert(bool condition, const std::string& message, const DataView* view);

// When the condition is false: hands the message to the parse-error handler that the running load
// installed, which raises; without a load running it falls back to Exceptions::Assert(false,
// message). Nothing happens while the program quits.
void AssertParsing(bool condition, const std::string& message);

// The parser installs its handler when a load starts and removes it (an empty function) when the
// load ends. The handler must raise; if it returns, the general assertion is raised after it.
using ParseErrorHandler = std::function<void(const std::string& message)>;
void SetParseErrorHandler(ParseErrorHandler handler);

// The common report of an exception that a handler swallows: its kind and message and the place
// go to the trace hook Log, which records nothing unless a hook is installed (tests do).
void LogExceptionIgnored(const RuntimeException& error, const std::string& place);
void Log(const std::string& text);
using LogHook = std::function<void(const std::string& text)>;
void SetLogHook(LogHook hook);

} // namespace Templates

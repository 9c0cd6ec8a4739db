/*
 * Raises assertion failures and words exceptions for display. Assert builds an AssertException,
 * rewrites its stack so that the first entry is a fixed name, and throws it; the quitting flag,
 * shared through SetQuitting and IsQuitting, turns this off. Description works apart from that
 * flag and maps an exception to a short label by its dynamic type.
 */
#include "core/Exceptions.h"

#include <algorithm>
#include <cctype>
#include <typeinfo>

namespace {

bool programQuitting = false;

// The pointer form of the cast yields null on a mismatch instead of throwing. It also matches
// classes derived from T, so in a chain of tests a derived kind must stand before its base.
template <typename T>
bool Is(const RuntimeException& e)
{
    return dynamic_cast<const T*>(&e) != nullptr;
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

} // namespace

namespace Exceptions {

void SetQuitting(bool quitting)
{
    programQuitting = quitting;
}

bool IsQuitting()
{
    return programQuitting;
}


// While the program quits this returns even though the condition is false, so code after the call
// can't rely on it then.
void Assert(bool condition, const std::string& message)
{
    if (condition || programQuitting)
        return;
    AssertException e(message);
    std::vector<std::string> stack = e.Stack();
    // The report recognises assertions by their first entry, whatever the build's symbols say.
    while (!stack.empty() && Lower(stack.front()).find("assert") != std::string::npos)
        stack.erase(stack.begin());
    stack.insert(stack.begin(), "Exceptions.Assert");
    e.SetStack(std::move(stack));
    throw e;
}

std::string Description(const RuntimeException* exception, bool withMessage)
{
    if (!exception)
        return "<null>";
    const RuntimeException& e = *exception;
    std::string text;
    if (Is<IllegalCastException>(e)) text = "Illegal Cast";
    else if (Is<KeyNotFoundException>(e)) text = "Key Not Found";
    else if (Is<NilObjectException>(e)) text = "Nil Object";
    else if (Is<OutOfBoundsException>(e)) text = "Out Of Bounds";
    else if (Is<OutOfMemoryException>(e)) text = "Out Of Memory";
    else if (Is<VxScriptAlreadyRunningException>(e)) text = "VX Script Already Running";
    else if (Is<RegExException>(e)) text = "RegEx Error";
    else if (Is<ShellNotRunningException>(e)) text = "Shell Not Running";
    else if (Is<StackOverflowException>(e)) text = "Stack Overflow";
    else if (Is<TypeMismatchException>(e)) text = "Type Mismatch";
    else if (Is<UnsupportedFormatException>(e)) text = "Unsupported Format";
    else if (Is<InvalidParentException>(e)) text = "Invalid Parent";
    else if (Is<ThreadEndException>(e)) text = "Thread Ended";
    else if (Is<EndException>(e)) text = "End (quit)";
    else if (Is<RegExSearchPatternException>(e)) text = "RegEx Search Pattern Error";
    else if (Is<ShellNotAvailableException>(e)) text = "Shell Not Available";
    else if (Is<VxScriptException>(e)) text = "VxScript Error";
    else if (Is<AssertException>(e)) text = "Assertion Failed";
    else if (Is<XmlException>(e)) text = "XML Error";
    else {
        // Kinds not listed above are named after their class: "FooException" reads "Foo". The size
        // test keeps the subtraction from wrapping below zero, and a class called just "Exception"
        // leaves an empty text, hence the fixed one below.
        text = e.ClassName();
        if (text.size() >= 9 && Lower(text.substr(text.size() - 9)) == "exception")
            text.erase(text.size() - 9);
        if (text.empty())
            text = "Unknown exc type";
    }
    if (withMessage && !e.Message().empty())
        text += " (" + e.Message() + ")";
    return text;
}

} // namespace Exceptions

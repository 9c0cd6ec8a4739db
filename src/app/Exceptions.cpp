/*
 * Raises assertions, puts exceptions into words and reports those that nothing caught. Assert
 * marks the stack of what it throws with a first entry that Report recognises and strips; Report
 * then shows the bare message, while other exceptions get their text from Description.
 * HandleUnhandledException wraps Report so that a second exception raised during reporting ends in
 * the log. The quit flag and its tick count carry over from one report to the next.
 */
#include "app/Exceptions.h"

#include "app/App.h"
#include "framework/MessageDialog.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <algorithm>
#include <cctype>
#include <typeinfo>

namespace {

bool quitting = false;
double quitTime = 0;

// Matches T and also classes derived from it, which makes the order of the tests in Description
// significant.
template <typename T>
bool Is(const RuntimeException& e)
{
    return dynamic_cast<const T*>(&e) != nullptr;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string Joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

bool Report(const RuntimeException& exception)
{
    std::vector<std::string> stack = exception.Stack();
    // No increment after an erase, or the entry that slides into the freed place would go
    // unchecked.
    for (size_t i = 0; i < stack.size();) {
        if (stack[i].find('\0') != std::string::npos)
            stack.erase(stack.begin() + long(i));
        else
            ++i;
        Thread::YieldNow();
    }

    // This flag is set only by the dialog's Quit button below and is separate from
    // App::IsQuitting, which silences Assert.
    if (quitting) {
        if (double(Seams::Ticks()) - quitTime <= 60) {
            Seams::Log(Seams::LogLevel::Error, "exc while quit -> ignored");
            return true;
        }
        quitting = false;
        Seams::Log(Seams::LogLevel::Error, "exc after quit -> reset");
    }

    bool assertion = false;
    if (!stack.empty()) {
        std::string first = Lower(stack.front());
        // The entry "Exceptions.Assert" is lowered to "exceptions.assert" and matches by its
        // prefix. It is removed because the title already says that an assertion failed.
        if (first.rfind("exceptions.", 0) == 0 || first.find(".assert") != std::string::npos) {
            assertion = true;
            stack.erase(stack.begin());
        }
    }
    while (stack.size() > 8) {
        stack.pop_back();
        Thread::YieldNow();
    }

    std::string title = assertion ? "Internal Error (failed assertion)" : "Internal Error (exception)";
    std::string text = assertion ? exception.Message() : Exceptions::Description(&exception, true);
    Seams::Log(Seams::LogLevel::Error, title + ". " + text + ". " + Joined(stack, "; "));

    // Runs after the log call, so the log keeps the '%' entry that the dialog omits.
    if (!stack.empty() && !stack.back().empty() && stack.back()[0] == '%')
        stack.pop_back();

    Seams::DialogRequest request;
    request.message = title + ": " + text;
    request.explanation = "You may give this info to the developer of this program:\n" + Joined(stack, "\n");
    request.actionCaption = "&Quit";
    request.cancelCaption = "&Ignore";
    Seams::DialogAnswer answer = MessageDialog::Show(request);
    if (answer.button == Seams::DialogAnswer::Button::Action) {
        quitting = true;
        // The tick is taken once the dialog has been answered, so the time it stood open does not
        // count towards the 60 ticks.
        quitTime = double(Seams::Ticks());
        App::RequestQuit();
    }
    return true;
}

} // namespace

namespace Exceptions {

// Does nothing when the condition holds or the program is quitting, so code after a failed
// assertion can still run during a quit.
void Assert(bool condition, const std::string& message)
{
    if (condition || App::IsQuitting())
        return;
    AssertException e(message);
    std::vector<std::string> stack = e.Stack();
    // The report recognises assertions by their first entry, whatever the build's symbols say.
    while (!stack.empty() && Lower(stack.front()).find("assert") != std::string::npos)
        stack.erase(stack.begin());
    // A stack of "Exceptions::Assert", "Foo" becomes "Exceptions.Assert", "Foo"; if nothing is
    // left after the stripping, the marker stands alone.
    stack.insert(stack.begin(), "Exceptions.Assert");
    e.SetStack(std::move(stack));
    throw e;
}

// The first matching type wins, so a derived class must be tested before its base or it gets the
// base's text. A null pointer gives "<null>".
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
        text = e.ClassName();
        // The size test keeps the unsigned subtraction from wrapping. "FooException" becomes
        // "Foo"; a class named just "Exception" leaves nothing and gets the text below.
        if (text.size() >= 9 && Lower(text.substr(text.size() - 9)) == "exception")
            text.erase(text.size() - 9);
        if (text.empty())
            text = "Unknown exc type";
    }
    // An "Out Of Bounds" exception with the message "index 5" reads "Out Of Bounds (index 5)"; an
    // empty message adds no brackets.
    if (withMessage && !e.Message().empty())
        text += " (" + e.Message() + ")";
    return text;
}

// Returns false only for the quit exception, which the caller must deal with; true means the
// report was made, ignored or failed and logged.
bool HandleUnhandledException(const RuntimeException& exception)
{
    if (dynamic_cast<const EndException*>(&exception))
        return false;
    std::unique_ptr<RuntimeException> second;
    bool secondIsQuit = false;
    try {
        // The quit exception is caught ahead of its base RuntimeException, as the general handler
        // would otherwise take it and the quit would be lost.
        return Report(exception);
    } catch (const EndException& e) {
        second = e.Clone();
        secondIsQuit = true;
    } catch (const RuntimeException& e) {
        second = e.Clone();
    } catch (const std::exception& e) {
        second = std::make_unique<RuntimeException>(e.what());
    }
    // A quit raised during the report goes on to the caller as a fresh EndException, thrown
    // outside the handlers.
    if (secondIsQuit)
        throw EndException(*static_cast<EndException*>(second.get()));
    Seams::Log(Seams::LogLevel::Error, "Exc again!. " + Joined(second->Stack(), "; "));
    return true;
}

} // namespace Exceptions

/*
 * Turns an exception into a log line and a dialog offering Quit or Ignore.
 * HandleUnhandledException passes the quit exception back to its caller and guards Report, so that
 * a failure while reporting is logged instead of reported again. Choosing Quit stores a flag and a
 * tick count that later reports consult.
 */
#include "app/ExceptionReport.h"

#include "app/App.h"
#include "core/Exceptions.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/ui/MessageDialog.h"

#include <algorithm>
#include <cctype>

namespace {

bool quitting = false;
double quitTime = 0;

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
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
    for (size_t i = 0; i < stack.size();) {
        // Entries holding a NUL character are dropped; the index stays put then, because the next
        // entry has moved into its place.
        if (stack[i].find('\0') != std::string::npos)
            stack.erase(stack.begin() + long(i));
        else
            ++i;
        Thread::YieldNow();
    }

    if (quitting) {
        // With Quit chosen at tick 1000, an exception at 1060 is only logged; one at 1061 clears
        // the flag and is reported in full.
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
        if (first.rfind("exceptions.", 0) == 0 || first.find(".assert") != std::string::npos) {
            assertion = true;
            stack.erase(stack.begin());
        }
    }
    // The trim follows the removal of the assertion entry: 12 entries with such a first one become
    // 11, then 8.
    while (stack.size() > 8) {
        stack.pop_back();
        Thread::YieldNow();
    }

    std::string title = assertion ? "Internal Error (failed assertion)" : "Internal Error (exception)";
    std::string text = assertion ? exception.Message() : Exceptions::Description(&exception, true);
    Seams::Log(Seams::LogLevel::Error, title + ". " + text + ". " + Joined(stack, "; "));

    // A last entry starting with '%' has been logged by now but stays out of the dialog.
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
        quitTime = double(Seams::Ticks());
        App::RequestQuit();
    }
    return true;
}

} // namespace

namespace ExceptionReport {

bool HandleUnhandledException(const RuntimeException& exception)
{
    if (dynamic_cast<const EndException*>(&exception))
        return false;
    std::unique_ptr<RuntimeException> second;
    bool secondIsQuit = false;
    try {
        return Report(exception);
    } catch (const EndException& e) {
        // The copy outlives the handler, so the rethrow or the logging happens after the catch
        // block has been left.
        second = e.Clone();
        secondIsQuit = true;
    } catch (const RuntimeException& e) {
        second = e.Clone();
    } catch (const std::exception& e) {
        second = std::make_unique<RuntimeException>(e.what());
    }
    if (secondIsQuit)
        throw EndException(*static_cast<EndException*>(second.get()));
    Seams::Log(Seams::LogLevel::Error, "Exc again!. " + Joined(second->Stack(), "; "));
    return true;
}

} // namespace ExceptionReport

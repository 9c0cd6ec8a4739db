/*
 * Checks how failed assertions and uncaught exceptions become log lines and a Quit/Ignore dialog,
 * and what happens to exceptions that follow a quit. A test typically creates a Recorder, which
 * puts its own log sink, dialog responder and clock into Seams, then hands an exception with a
 * fixed stack to ExceptionReport and compares the texts. The last test lets a real message box
 * open instead. The quitting flag and the report's memory of a quit outlive a single test, so a
 * test that answers Quit has to undo both.
 */
#include "app/App.h"
#include "app/ExceptionReport.h"
#include "core/Exceptions.h"
#include "framework/ui/MessageDialog.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace Templates {
// The namespace counts: Description is expected to print "Templates.Template", with a dot for the
// scope and the "Exception" ending dropped.
class TemplateException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};
} // namespace Templates

// The name is nothing but that ending, and Description is expected to answer "Unknown exc type".
class Exception : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

namespace {

struct Recorder {
    std::vector<std::string> log;
    std::vector<Seams::DialogRequest> dialogs;
    // Read anew for each dialog, so a test can change it between two reports. Cancel is "&Ignore",
    // Action is "&Quit".
    Seams::DialogAnswer::Button answer = Seams::DialogAnswer::Button::Cancel;
    int64_t now = 0;

    Recorder()
    {
        Seams::SetLogSink([this](Seams::LogLevel level, const std::string& text) {
            // Lower levels are dropped, so tests can count entries and address them by index.
            if (level == Seams::LogLevel::Error)
                log.push_back(text);
        });
        Seams::SetDialogResponder([this](const Seams::DialogRequest& r) {
            dialogs.push_back(r);
            Seams::DialogAnswer a;
            a.button = answer;
            return a;
        });
        Seams::SetClock([this] { return now; });
    }
    // The flag belongs to the application, not to the recorder; left set, it would keep
    // Exceptions::Assert from raising in a later test.
    ~Recorder() { App::SetQuitting(false); }
    int64_t ticks = 0;
    void AdvanceTicks(int n)
    {
        ticks += n;
        // A tick is a sixtieth of a second, the clock counts millionths. Adding 59 rounds up: one
        // tick gives 16667, not 16666, so dividing back with truncation yields 1 again and not 0.
        now = (ticks * 1000000 + 59) / 60;
    }
};

// Replaces whatever stack the exception has, so that the expected texts do not depend on the real
// call path. The innermost function comes first.
RuntimeException WithStack(std::vector<std::string> stack, const std::string& message = "boom")
{
    RuntimeException e(message);
    e.SetStack(std::move(stack));
    return e;
}

} // namespace

TEST(Exceptions, AssertRaisesUnlessQuitting)
{
    try {
        Exceptions::Assert(false, "impl missing");
        FAIL() << "no exception";
    } catch (const Exceptions::AssertException& e) {
        EXPECT_EQ(e.Message(), "impl missing");
        ASSERT_FALSE(e.Stack().empty());
        EXPECT_EQ(e.Stack().front(), "Exceptions.Assert");
    }
    EXPECT_NO_THROW(Exceptions::Assert(true, "fine"));
    App::SetQuitting(true);
    EXPECT_NO_THROW(Exceptions::Assert(false, "impl missing"));
    App::SetQuitting(false);
}

TEST(Exceptions, Description)
{
    NilObjectException nil("x");
    RegExSearchPatternException pattern;
    Templates::TemplateException tmpl;
    Exception bare;
    Exceptions::AssertException assertion("a");
    EXPECT_EQ(Exceptions::Description(nullptr, true), "<null>");
    EXPECT_EQ(Exceptions::Description(nullptr, false), "<null>");
    EXPECT_EQ(Exceptions::Description(&nil, true), "Nil Object (x)");
    EXPECT_EQ(Exceptions::Description(&nil, false), "Nil Object");
    // The earlier test wins where one kind derives from another.
    EXPECT_EQ(Exceptions::Description(&pattern, true), "RegEx Error");
    EXPECT_EQ(Exceptions::Description(&tmpl, false), "Templates.Template");
    EXPECT_EQ(Exceptions::Description(&bare, false), "Unknown exc type");
    EXPECT_EQ(Exceptions::Description(&assertion, true), "Assertion Failed (a)");
}

TEST(ExceptionsReport, AssertionWithLongStackLogsEightEntriesAndShowsTheDialog)
{
    Recorder r;
    std::vector<std::string> stack{"Exceptions.Assert"};
    // Twelve entries in all. The assertion's own frame is left out and the log stops after eight
    // more, so F1 to F8 appear and F9 to F11 do not.
    for (int i = 1; i <= 11; ++i)
        stack.push_back("Mod.F" + std::to_string(i));
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack(stack, "impl missing")));
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "Internal Error (failed assertion). impl missing. Mod.F1; Mod.F2; Mod.F3; Mod.F4; Mod.F5; "
                        "Mod.F6; Mod.F7; Mod.F8");
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0].message, "Internal Error (failed assertion): impl missing");
    EXPECT_EQ(r.dialogs[0].actionCaption, "&Quit");
    EXPECT_EQ(r.dialogs[0].cancelCaption, "&Ignore");
    // With position 0, rfind matches only at the start: this fixes the heading and the first frame
    // and leaves the rest open.
    EXPECT_EQ(r.dialogs[0].explanation.rfind("You may give this info to the developer of this program:\nMod.F1\n", 0), 0u);
}

TEST(ExceptionsReport, EntryFunctionIsLoggedButNotShown)
{
    Recorder r;
    NilObjectException e("gone");
    e.SetStack({"Container.ReadBlockAt", "%main"});
    ExceptionReport::HandleUnhandledException(e);
    EXPECT_EQ(r.log.at(0), "Internal Error (exception). Nil Object (gone). Container.ReadBlockAt; %main");
    EXPECT_EQ(r.dialogs.at(0).explanation,
              "You may give this info to the developer of this program:\nContainer.ReadBlockAt");
}

TEST(ExceptionsReport, QuitWindowSwallowsThenResets)
{
    Recorder r;
    r.answer = Seams::DialogAnswer::Button::Action; // "&Quit"
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    EXPECT_TRUE(App::IsQuitting());
    // Clears only the application's flag. The report keeps its own note of the quit, so the next
    // exception is still swallowed.
    App::SetQuitting(false);
    r.AdvanceTicks(30);
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    EXPECT_EQ(r.log.back(), "exc while quit -> ignored");
    EXPECT_EQ(r.dialogs.size(), 1u);
    r.answer = Seams::DialogAnswer::Button::Cancel;
    // Now 30 + 31 = 61 ticks since the quit, just over a second, but only 31 since the swallowed
    // exception: the window runs from the quit and is not extended by what it swallows.
    r.AdvanceTicks(31);
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    EXPECT_EQ(r.log.at(r.log.size() - 2), "exc after quit -> reset");
    EXPECT_EQ(r.dialogs.size(), 2u);
}

TEST(ExceptionsReport, QuitExceptionIsLeftToTheFramework)
{
    Recorder r;
    EXPECT_FALSE(ExceptionReport::HandleUnhandledException(EndException()));
    EXPECT_TRUE(r.log.empty());
    EXPECT_TRUE(r.dialogs.empty());
}

TEST(ExceptionsReport, FailureInsideTheReportIsLoggedAsExcAgain)
{
    Recorder r;
    // Replaces only the recorder's responder; its log sink stays and catches the second failure.
    // The return type is spelled out because a body that only throws would be deduced as void.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) -> Seams::DialogAnswer {
        throw OutOfBoundsException("dialog broke");
    });
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().rfind("Exc again!. ", 0), 0u);
}

TEST(ExceptionsReport, ExceptionOnAFiberReachesTheReportAndTheProgramGoesOn)
{
    Recorder r;
    Thread::SetUnhandledExceptionHandler([](const RuntimeException& e) { App::UnhandledException(e); });
    bool after = false;
    Thread failing([] { throw TypeMismatchException("wrong kind"); });
    Thread other([&] {
        // Steps aside once, so that after is set only if the scheduler still resumes this fiber.
        Thread::YieldNow();
        after = true;
    });
    failing.Run();
    other.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_TRUE(after);
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0].message, "Internal Error (exception): Type Mismatch (wrong kind)");
    Thread::SetUnhandledExceptionHandler({});
}

TEST(ExceptionsReport, MessageBoxFromAFiberIsAnsweredOnTheMainContextWhileAnotherFiberRuns)
{
    int otherSteps = 0;
    bool dialogOpen = false;
    int stepsWhileOpen = 0;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        EXPECT_TRUE(Thread::OnMainContext());
        // A responder that takes a while, as a person would: the other fiber keeps running.
        dialogOpen = true;
        int before = otherSteps;
        // The sleep lets other fibers run although the main context is inside the responder; the
        // difference counts the other fiber's rounds meanwhile.
        Thread::Sleep(50);
        stepsWhileOpen = otherSteps - before;
        dialogOpen = false;
        Seams::DialogAnswer a;
        a.button = Seams::DialogAnswer::Button::Alternate;
        return a;
    });
    Seams::DialogAnswer got;
    Thread asking([&] {
        Seams::DialogRequest req;
        req.message = "Continue?";
        got = MessageDialog::Show(req);
    });
    bool done = false;
    Thread other([&] {
        while (!done) {
            ++otherSteps;
            Thread::YieldNow();
        }
    });
    asking.Run();
    other.Run();
    while (asking.IsRunning())
        Thread::YieldNow();
    // Only now may the other fiber leave its loop; until then RunUntilIdle could not find the
    // threads idle.
    done = true;
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_EQ(got.button, Seams::DialogAnswer::Button::Alternate);
    EXPECT_GT(stepsWhileOpen, 0);
}

TEST(ExceptionsReport, RealDialogOffscreenHasTheTextsAndButtons)
{
    std::vector<std::string> log;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& t) { log.push_back(t); });
    Seams::SetClock([] { return int64_t(0); }); // the quit's time, so the end can undo it
    QString text, informative;
    QStringList buttons;
    // Has to be queued before the report is raised: that call blocks in the dialog's event loop,
    // and this timer reads the box and closes it from within.
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        informative = box->informativeText();
        QPushButton* quit = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            buttons << b->text();
            if (b->text() == "&Quit")
                quit = qobject_cast<QPushButton*>(b);
        }
        ASSERT_NE(quit, nullptr);
        quit->click();
    });
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"Exceptions.Assert", "Viewer.Show"}, "impl missing")));
    EXPECT_EQ(text, "Internal Error (failed assertion): impl missing");
    EXPECT_EQ(informative, "You may give this info to the developer of this program:\nViewer.Show");
    EXPECT_TRUE(buttons.contains("&Quit"));
    EXPECT_TRUE(buttons.contains("&Ignore"));
    // "&Quit" then a second exception within one second.
    App::SetQuitting(false);
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    EXPECT_EQ(log.back(), "exc while quit -> ignored");
    // More than a second later the report starts afresh: the next test finds no quit going on.
    Recorder later;
    // The new recorder brings its own clock; 61 ticks put it at 1016667, past the second that
    // began at 0. Its default answer is Ignore, so no new quit begins.
    later.AdvanceTicks(61);
    EXPECT_TRUE(ExceptionReport::HandleUnhandledException(WithStack({"A.B"})));
    EXPECT_EQ(later.log.at(0), "exc after quit -> reset");
}

/*
 * Runs the plain, sheet and modal progress windows through whole jobs, with reports coming from a
 * framework thread or straight from the test. Each window's content hands out a shared report
 * sink; a job calls SetProgress on it and must stop at the first false, which follows an Abort, a
 * finishing report or the loss of the window. WasStopped then tells a stopped job from a finished
 * one. A closed window is deleted only when events are handled, so tests hold it in a QPointer and
 * pump RunUntil until that reads null.
 */
#include "widgets/ProgressModalWin.h"
#include "widgets/ProgressPlainWin.h"
#include "widgets/ProgressSheetWin.h"

#include "app/App.h"
#include "core/Exceptions.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "widgets/ProgressContainer.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr int32_t kBlock = 512;

// Runs the event loop and the fibers until the condition holds (or a generous bound passes).
bool RunUntil(const std::function<bool()>& condition)
{
    // The condition is tested before the first round, so one that already holds costs nothing.
    // Each round sleeps at least 1 ms, which puts the bound at 20 seconds or more.
    for (int i = 0; i < 20000 && !condition(); ++i) {
        Thread::RunRound();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents does not carry out deleteLater requests when called outside a running
        // event loop, as here. Without this line a closed window would stay alive and the waits
        // for a null QPointer would run out.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more after the loop, so a condition must bear being evaluated repeatedly; false
    // means the bound passed.
    return condition();
}

}

// The application's door for tests.
struct AppTestAccess {
    static void Reset() { App::ResetForTest(); }
};

namespace {

// Closing a progress window may run the quit rule; each test starts with the program running.
class QuitRuleReset : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT, so a quit request raised in one test cannot leak into the
    // next.
    void TearDown() override { AppTestAccess::Reset(); }
};
class ProgressPlainWinTest : public QuitRuleReset {};
class ProgressSheetWinTest : public QuitRuleReset {};
class ProgressModalWinTest : public QuitRuleReset {};

// A block operation's worker: reports after each of count steps, stops at the first false.
struct Worker {
    // Tests fill sink and count by position, as in Worker{sink, 30}, so these two must stay the
    // first members, in this order.
    std::shared_ptr<ProgressReports> sink;
    int count = 0;
    int stepsDone = 0;
    bool lastAnswer = true;
    bool finishReported = false;
    // The lambda holds this Worker's address: the object must stay where it was built and outlive
    // the run. Nothing is read from it until the test calls Run.
    Thread thread{[this] {
        for (int i = 0; i < count; ++i) {
            lastAnswer = sink->SetProgress(count, i, kBlock, i, false, "", false);
            if (!lastAnswer)
                return;
            // Counts only reports answered true. With count 30 the loop reports 0 to 29 and leaves
            // stepsDone at 30; the finishing report comes on top and is not counted.
            ++stepsDone;
            Thread::Sleep(1);
        }
        // Set before the call because the finishing report is answered false too; lastAnswer alone
        // could not tell the two endings apart.
        finishReported = true;
        lastAnswer = sink->SetProgress(count, count, kBlock, count, true, "", false);
    }};
};

TEST_F(ProgressPlainWinTest, WorkerReportsUntilFinishedAndTheWindowCloses)
{
    // With false as second argument the window is up at once and refuses to close while work runs.
    // With true it stays hidden until the first redraw and takes a close as a stop.
    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Copy from a to b", false);
    EXPECT_EQ(win->windowTitle(), "Copy from a to b");
    EXPECT_TRUE(win->isVisible()); // visible before any report
    EXPECT_EQ(win->size(), QSize(321, 66));
    ProgressContainer* content = win->findChild<ProgressContainer*>("content");
    ASSERT_EQ(content, win->Content());
    Worker worker{content->Reports(), 30};
    worker.thread.Run();
    ASSERT_TRUE(RunUntil([&] { return !worker.thread.IsRunning(); }));
    EXPECT_EQ(worker.stepsDone, 30);
    EXPECT_TRUE(worker.finishReported);
    // False is the regular answer to a finishing report, hence the check below that the job does
    // not count as stopped.
    EXPECT_FALSE(worker.lastAnswer);
    EXPECT_FALSE(worker.sink->WasStopped());
    EXPECT_TRUE(RunUntil([&] { return win.isNull(); }));
    EXPECT_TRUE(worker.sink->IsClosing());
}

TEST_F(ProgressPlainWinTest, AbortMakesTheNextReportFalseAndClosesTheWindow)
{
    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Scan disk", false);
    // A million steps with a sleep in each cannot finish within the waits below, so only the Abort
    // can end this worker.
    Worker worker{win->Content()->Reports(), 1000000};
    worker.thread.Run();
    // Lets some reports through first, so that the click meets a job under way.
    ASSERT_TRUE(RunUntil([&] { return worker.stepsDone >= 3; }));
    win->Content()->CancelButton()->click();
    ASSERT_TRUE(RunUntil([&] { return !worker.thread.IsRunning(); }));
    EXPECT_FALSE(worker.lastAnswer);
    EXPECT_FALSE(worker.finishReported);
    EXPECT_TRUE(worker.sink->WasStopped());
    EXPECT_TRUE(RunUntil([&] { return win.isNull(); }));
}

TEST_F(ProgressPlainWinTest, ReportAfterTheWindowIsGoneReturnsFalse)
{
    auto* win = new ProgressPlainWin("Erase disk", true);
    // Taken before the delete: the shared pointer keeps the sink usable once the window and its
    // content are gone.
    std::shared_ptr<ProgressReports> sink = win->Content()->Reports();
    EXPECT_TRUE(sink->SetProgress(10, 1, kBlock, 1, false, "", false));
    delete win;
    EXPECT_TRUE(sink->IsClosing());
    EXPECT_FALSE(sink->SetProgress(10, 2, kBlock, 2, false, "", true));
    EXPECT_FALSE(sink->SetProgress(10, 10, kBlock, 10, true, "done", false));
}

TEST_F(ProgressPlainWinTest, RunningWindowRefusesToClose)
{
    std::vector<std::string> notes;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        notes.push_back(r.message);
        return Seams::DialogAnswer{};
    });
    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Copy", false);
    auto sink = win->Content()->Reports();
    EXPECT_TRUE(sink->SetProgress(10, 1, kBlock, 1, false, "", false));
    EXPECT_FALSE(win->close());
    EXPECT_EQ(notes, std::vector<std::string>{"Progress must finish or be aborted first"});
    EXPECT_TRUE(win->isVisible());
    // After Abort the close goes ahead before the worker's next report.
    win->Content()->CancelButton()->click();
    // No report comes between the click and this close, so the click alone must lift the refusal.
    // The note count below stays at 1 because the refusal is not shown again.
    EXPECT_TRUE(win->close());
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_FALSE(sink->SetProgress(10, 2, kBlock, 2, false, "", false));
    EXPECT_TRUE(sink->WasStopped());
    RunUntil([&] { return win.isNull(); });
}

TEST_F(ProgressPlainWinTest, ClosableWindowShowsAtFirstRedrawAndCountsACloseAsStop)
{
    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Scan", true);
    EXPECT_FALSE(win->isVisible());
    auto sink = win->Content()->Reports();
    EXPECT_TRUE(sink->SetProgress(10, 1, kBlock, 1, false, "", false));
    // An unforced report without a message only stores its numbers; showing the window is left to
    // the redraw timer.
    EXPECT_FALSE(win->isVisible());
    ASSERT_TRUE(RunUntil([&] { return win->isVisible(); })); // the 200 ms redraw shows it
    EXPECT_TRUE(win->close());
    EXPECT_FALSE(sink->SetProgress(10, 2, kBlock, 2, false, "", false));
    EXPECT_TRUE(sink->WasStopped());
    RunUntil([&] { return win.isNull(); });

    // Work that ends before the first redraw closes the window without ever showing it.
    QPointer<ProgressPlainWin> quick = new ProgressPlainWin("Scan", true);
    auto quickSink = quick->Content()->Reports();
    EXPECT_FALSE(quickSink->SetProgress(10, 10, kBlock, 10, true, "", false));
    EXPECT_FALSE(quickSink->WasStopped());
    EXPECT_TRUE(RunUntil([&] { return quick.isNull(); }));
}

TEST_F(ProgressPlainWinTest, FinishedMessageIsShownBeforeTheWindowCloses)
{
    std::vector<std::string> notes;
    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Copy", false);
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        // Looks at the window at the moment the note is requested, which proves the order: note
        // first, close afterwards.
        notes.push_back(r.message + (win && win->isVisible() ? " (window open)" : ""));
        return Seams::DialogAnswer{};
    });
    auto sink = win->Content()->Reports();
    Thread worker([&] { sink->SetProgress(5, 5, kBlock, 4, true, "Write error at block 4", false); });
    worker.Run();
    ASSERT_TRUE(RunUntil([&] { return !worker.IsRunning() && win.isNull(); }));
    EXPECT_EQ(notes, std::vector<std::string>{"Write error at block 4 (window open)"});
}

TEST_F(ProgressSheetWinTest, WaitForFinishReturnsWhenTheFindEnds)
{
    QWidget viewer;
    viewer.resize(400, 300);
    viewer.show();
    // The literal is split because a hex escape takes in every hex digit that follows, and a, b
    // and c are hex digits.
    QPointer<ProgressSheetWin> sheet = new ProgressSheetWin("Searching for \xe2\x80\x9c" "abc\xe2\x80\x9d", &viewer, true);
    EXPECT_FALSE(sheet->isVisible());
    auto sink = sheet->Content()->Reports();
    bool visibleDuringFind = false;
    Thread find([&] {
        for (int i = 0; i < 20; ++i) {
            // Sampled inside the find because the test itself is held in WaitForFinish meanwhile.
            // Once true it stays true, even after the sheet has gone.
            visibleDuringFind = visibleDuringFind || (sheet && sheet->isVisible());
            if (!sink->SetProgress(20, i, kBlock, i, false, "", false))
                return;
            Thread::Sleep(1);
        }
        sink->SetProgress(20, 20, kBlock, 20, true, "", false);
    });
    find.Run();
    sheet->WaitForFinish();
    EXPECT_TRUE(visibleDuringFind);
    // The sheet may be deleted by now, so its modality is read only if it still exists.
    EXPECT_EQ(sheet ? sheet->windowModality() : Qt::WindowModal, Qt::WindowModal);
    EXPECT_FALSE(sink->WasStopped());
    // The find uses this test's locals by reference, so it has to end before they go out of scope.
    RunUntil([&] { return !find.IsRunning() && sheet.isNull(); });
    EXPECT_TRUE(sheet.isNull());
}

TEST_F(ProgressSheetWinTest, CancelKeyStopsTheFind)
{
    QPointer<ProgressSheetWin> sheet = new ProgressSheetWin("Searching", nullptr, true);
    auto sink = sheet->Content()->Reports();
    Thread find([&] {
        // Reports the same position again and again and never finishes, so only a stop ends the
        // loop.
        while (sink->SetProgress(100, 1, kBlock, 1, false, "", false)) {
            // A key press needs a visible sheet to act on, so Escape waits until the redraw has
            // shown it.
            if (sheet && sheet->isVisible())
                QTest::keyClick(sheet, Qt::Key_Escape);
            Thread::Sleep(1);
        }
    });
    find.Run();
    sheet->WaitForFinish(); // no parent: modal to the application
    EXPECT_TRUE(sink->WasStopped());
    RunUntil([&] { return !find.IsRunning(); });

    // Once the control has stopped, WaitForFinish shows nothing and returns at once.
    QPointer<ProgressSheetWin> late = new ProgressSheetWin("Searching", nullptr, true);
    late->Content()->CancelButton()->click();
    late->WaitForFinish();
    EXPECT_FALSE(late->isVisible());
    // No report follows the click to close this sheet, so the test deletes it itself.
    delete late;
}

TEST_F(ProgressModalWinTest, ForcedReportShowsItUntilLoadingEnds)
{
    QPointer<ProgressModalWin> win = new ProgressModalWin("Loading Templates...", nullptr, false, false);
    EXPECT_TRUE(win->Content()->CancelButton()->isHidden());
    bool shownWhileLoading = false;
    bool escapeIgnored = false;
    Thread loader([&] {
        // Gives the forced report below time to put the window up before the loader looks at it.
        Thread::Sleep(20);
        shownWhileLoading = win && win->isVisible();
        QTest::keyClick(win, Qt::Key_Escape); // no Abort button: the cancel key does nothing
        escapeIgnored = win && win->isVisible() && !win->Content()->WasStopped();
        win->DoHide();
        EXPECT_TRUE(win->isVisible()); // the hide waits for the main event loop
    });
    loader.Run();
    // Returns only after the loader has called DoHide and the window is down; the checks right
    // after it depend on that, as they do not wait for the loader.
    bool answer = win->Content()->SetProgress(0, 0, 0, 0, false, "", true);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(shownWhileLoading);
    EXPECT_TRUE(escapeIgnored);
    ASSERT_FALSE(win.isNull());
    EXPECT_FALSE(win->isVisible()); // hidden, not closed
    EXPECT_EQ(win->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(win->close());
    RunUntil([&] { return win.isNull() && !loader.IsRunning(); });
    EXPECT_TRUE(win.isNull());
}

TEST_F(ProgressPlainWinTest, ClosingRunsTheQuitRuleButASheetDoesNot)
{
    // The sheet goes first, while no quit has been requested; in the other order the plain
    // window's request would hide what the sheet does.
    QPointer<ProgressSheetWin> sheet = new ProgressSheetWin("Searching", nullptr, false);
    sheet->Content()->Reports()->SetProgress(1, 1, kBlock, 0, true, "", false);
    RunUntil([&] { return sheet.isNull(); });
    EXPECT_FALSE(App::QuitRequested());

    QPointer<ProgressPlainWin> win = new ProgressPlainWin("Copy", false);
    win->Content()->Reports()->SetProgress(1, 1, kBlock, 0, true, "", false);
    EXPECT_TRUE(RunUntil([&] { return App::QuitRequested(); })); // no window is visible any more
}

TEST_F(ProgressModalWinTest, ParameterlessConstructorIsRefused)
{
    // This compiles, but the constructor asserts at run time, so no window comes into being.
    EXPECT_THROW(ProgressModalWin win, Exceptions::AssertException);
}

} // namespace

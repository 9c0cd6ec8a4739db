#include "widgets/ProgressContainer.h"

#include "framework/Seams.h"
#include "widgets/UIToolsGeometry.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

constexpr int32_t kBlock = 512;
constexpr double kUnitsPerGB = 1073741824.0 / kBlock;

TEST(ProgressDetailLine, Texts)
{
    struct Row {
        int64_t block;
        double doneGB, totalGB;
        std::string message, estimation, expected;
    };
    const Row rows[] = {
        {1234, 1.25, 465.76, "msg", "5' (23 MB/s)", "Block 1234 - 1.25 / 465.76 GB (msg) - 5' (23 MB/s)"},
        // A digit before the point, block 0 as "0", and no dash dangling without an estimate.
        {357633, 0.17, 2, "", "", "Block 357633 - 0.17 / 2.00 GB"},
        {-1, 0.5, 2, "", "", "0.50 / 2.00 GB"},
        {0, 0, 1, "", "", "Block 0 - 0.00 / 1.00 GB"},
        {7, 0.004, 0.006, "", "1' (1 MB/s)", "Block 7 - 0.00 / 0.01 GB - 1' (1 MB/s)"},
        {3, 0.995, 10.5, "msg", "", "Block 3 - 1.00 / 10.50 GB (msg)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ProgressContainer::DetailLine(r.block, r.doneGB * kUnitsPerGB, r.totalGB * kUnitsPerGB, kBlock,
                                                r.message, r.estimation),
                  r.expected);
}

TEST(ProgressDetailLine, Estimation)
{
    const double mbPerSecond = 1048576.0 / kBlock; // units per second at 1 MB/s
    // 61 seconds left round up to 2 minutes; 22.5 MB/s rounds half away from zero.
    EXPECT_EQ(ProgressContainer::Estimation(61 * 22.5 * mbPerSecond, 22.5 * mbPerSecond, kBlock), "2' (23 MB/s)");
    EXPECT_EQ(ProgressContainer::Estimation(60 * mbPerSecond, mbPerSecond, kBlock), "1' (1 MB/s)");
    EXPECT_EQ(ProgressContainer::Estimation(0, mbPerSecond, kBlock), "");
    EXPECT_EQ(ProgressContainer::Estimation(-5, mbPerSecond, kBlock), "");
    EXPECT_EQ(ProgressContainer::Estimation(100, 0, kBlock), "");
}

class ProgressClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetClock([this] { return clockUs; });
    }
    bool ReportAt(double seconds, double done, bool force = true)
    {
        clockUs = int64_t(seconds * 1e6);
        return control.SetProgress(total, done, kBlock, 42, false, "", force);
    }
    std::string Line() const { return control.DetailText()->text().toStdString(); }

    int64_t clockUs = 0;
    double total = 100 * 2048; // 100 MB in blocks
    ProgressContainer control;
};

TEST_F(ProgressClock, EstimateOnlyAfterTwoSecondsOfSamples)
{
    control.Setup(false, true);
    ReportAt(1, 0);
    EXPECT_EQ(Line(), "Block 42 - 0.00 / 0.10 GB");
    ReportAt(2, 2048);
    ReportAt(3, 4096); // span exactly 2 s: still none
    EXPECT_EQ(Line(), "Block 42 - 0.00 / 0.10 GB");
    ReportAt(3.5, 5120); // 5120 - 0 blocks in 2.5 s: 1 MB/s, 97.5 MB left: 98 s
    EXPECT_EQ(Line(), "Block 42 - 0.00 / 0.10 GB - 2' (1 MB/s)");
    // Samples older than five seconds before the newest are dropped after each estimate, so a
    // stall shows as a rate of 0, which keeps the last estimate.
    ReportAt(6.6, 5120);
    ReportAt(9.6, 5120);
    std::string before = Line();
    ReportAt(9.7, 5120);
    EXPECT_EQ(Line(), before);
    // 110592 blocks more since 6.6 s: 10 MB/s over the last 5.4 s, 89088 blocks left.
    ReportAt(12, 115712);
    EXPECT_EQ(Line(), "Block 42 - 0.06 / 0.10 GB - 1' (10 MB/s)");
}

TEST_F(ProgressClock, SamplesAreAtLeastFiftyMillisecondsApart)
{
    control.Setup(false, true);
    ReportAt(0.1, 0);
    ReportAt(2.6, 5120, false);
    ReportAt(2.62, 8192); // 20 ms after the last sample: not taken, the estimate uses 2.6 s
    EXPECT_EQ(Line(), "Block 42 - 0.00 / 0.10 GB - 2' (1 MB/s)");
}

TEST_F(ProgressClock, SetupClearsTheEstimate)
{
    control.Setup(false, true);
    ReportAt(1, 0);
    ReportAt(3.5, 5120);
    ASSERT_NE(Line().find("MB/s"), std::string::npos);
    control.Setup(false, true);
    ReportAt(3.6, 5120, true);
    EXPECT_EQ(Line(), "Block 42 - 0.00 / 0.10 GB - 2' (1 MB/s)"); // the newer samples recompute it
}

// A scan of a failing disk reports a new count of read errors with every block: the control draws
// at most once a redraw period for them, and the timer's next drawing shows the latest message.
TEST_F(ProgressClock, MessagesAreDrawnAtTheRedrawPace)
{
    control.Setup(false, true);
    QSignalSpy shown(&control, &ProgressContainer::ShowSelf);
    for (int block = 0; block < 1000; ++block) {
        clockUs = 1000000 + block * 100; // a block every 0.1 ms: 0.1 s in all
        control.SetProgress(total, block, kBlock, block, false, "Read Errors: " + std::to_string(block + 1), false);
    }
    EXPECT_EQ(shown.count(), 1) << "only the first message is drawn at once";
    EXPECT_EQ(Line(), "Block 0 - 0.00 / 0.10 GB (Read Errors: 1)");
    clockUs += 200000;
    control.SetProgress(total, 1000, kBlock, 1000, false, "Read Errors: 1001", false);
    EXPECT_EQ(shown.count(), 2) << "a message a redraw period later is drawn at once";
    control.SetProgress(total, 1001, kBlock, 1001, false, "Read Errors: 1002", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 3; }, 5000)) << "the timer did not draw";
    EXPECT_EQ(Line(), "Block 1001 - 0.00 / 0.10 GB (Read Errors: 1002)");
}

// Reports paced by the redraw period leave the line behind the work; the end note opens over a
// line that says where the work ended.
TEST_F(ProgressClock, TheEndNoteOpensOverWhereTheWorkEnded)
{
    control.Setup(false, true);
    for (int block = 0; block < 1000; ++block) {
        clockUs = 1000000 + block * 100;
        control.SetProgress(total, block + 1, kBlock, block, false, "Read Errors: " + std::to_string(block + 1), false);
    }
    ASSERT_EQ(Line(), "Block 0 - 0.00 / 0.10 GB (Read Errors: 1)");
    std::string lineUnderNote;
    int barUnderNote = -1;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        lineUnderNote = Line();
        barUnderNote = control.Bar()->value();
        return Seams::DialogAnswer{};
    });
    EXPECT_FALSE(control.SetProgress(total, total, kBlock, 204799, true, "Read Errors: 1000 (last at 999)", false));
    EXPECT_EQ(lineUnderNote, "Block 204799 - 0.10 / 0.10 GB (Read Errors: 1000)");
    EXPECT_EQ(barUnderNote, 1000);
}

TEST(ProgressControl, BarAndDetailLine)
{
    // Embedded 66 pixels narrower than designed, the children follow their lock flags.
    ProgressContainer control;
    UITools::Resize(&control, 321, 66);
    EXPECT_EQ(control.Bar()->width(), 179);
    EXPECT_EQ(control.CancelButton()->x(), 221);
    EXPECT_EQ(control.DetailText()->width(), 281);
    control.Setup(false, false);
    EXPECT_EQ(control.Bar()->width(), 281); // the hidden Abort button leaves its room to the bar
    EXPECT_TRUE(control.Bar()->isHidden());
    QSignalSpy shown(&control, &ProgressContainer::ShowSelf);
    EXPECT_TRUE(control.SetProgress(200, 50, kBlock, 3, false, "", false));
    EXPECT_EQ(shown.count(), 0); // the timer draws, not the report
    EXPECT_TRUE(control.Bar()->isHidden());
    EXPECT_TRUE(control.SetProgress(200, 50, kBlock, 3, false, "", true));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_FALSE(control.Bar()->isHidden());
    EXPECT_EQ(control.Bar()->maximum(), 1000);
    EXPECT_EQ(control.Bar()->value(), 250);

    // The template loader's report: total 0 gives an empty bar and, without a unit size, no line.
    ProgressContainer loader;
    loader.Setup(false, false);
    EXPECT_TRUE(loader.SetProgress(0, 0, 0, 0, false, "", true));
    EXPECT_FALSE(loader.Bar()->isHidden());
    EXPECT_EQ(loader.Bar()->value(), 0);
    EXPECT_EQ(loader.DetailText()->text(), "");
}

TEST(ProgressControl, MessageBelongsToItsReportOnly)
{
    ProgressContainer control;
    control.Setup(false, true);
    control.SetProgress(100, 10, kBlock, 5, false, "bad block", false);
    EXPECT_EQ(control.DetailText()->text().toStdString(), "Block 5 - 0.00 / 0.00 GB (bad block)");
    control.SetProgress(100, 11, kBlock, 6, false, "", true);
    EXPECT_EQ(control.DetailText()->text().toStdString(), "Block 6 - 0.00 / 0.00 GB");
}

// What a command waits for, before it counts anything, names a file: in the window's width a long
// path keeps its start and the file's name, eliding its middle, and the tooltip holds it whole; a
// short one stands whole.
TEST(ProgressControl, TheWaitingLineShowsBothEndsOfALongPathAndItWholeAsItsTooltip)
{
    ProgressContainer control;
    UITools::Resize(&control, 321, 66);
    control.Setup(false, true);
    QLabel* line = control.DetailText();
    const std::string folder = "/home/a-technician-with-a-long-name/.config/Dravik/settings-of-this-machine";
    for (const std::string& text : {"Reading " + folder + "/Dravik.plist\u2026", std::string("Reading a.plist\u2026")}) {
        SCOPED_TRACE(text);
        control.SetProgress(0, 0, 0, -1, false, text, true);
        const QString shown = line->text();
        EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width()) << "cut at the edge";
        const QString whole = QString::fromStdString(text);
        EXPECT_TRUE(shown.startsWith(whole.left(9)) && shown.endsWith(whole.right(13))) << shown.toStdString();
        EXPECT_EQ(line->toolTip().toStdString(), text);
        if (text.size() < 30) {
            EXPECT_EQ(shown.toStdString(), text);
        }
    }
}

TEST(ProgressControl, AbortStopsAtTheNextReport)
{
    ProgressContainer control;
    control.Setup(false, true);
    QSignalSpy closed(&control, &ProgressContainer::CloseSelf);
    EXPECT_TRUE(control.SetProgress(100, 1, kBlock, 1, false, "", false));
    control.CancelButton()->click();
    EXPECT_FALSE(control.IsClosing());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(control.SetProgress(100, 2, kBlock, 2, false, "", false));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(control.WasStopped());
    EXPECT_TRUE(control.IsClosing());
    EXPECT_FALSE(control.SetProgress(100, 3, kBlock, 3, false, "", false));
    EXPECT_EQ(closed.count(), 1);
}

TEST(ProgressControl, FinishedReportShowsItsMessageThenCloses)
{
    std::vector<std::string> notes;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        notes.push_back(r.message + "|" + r.explanation);
        return Seams::DialogAnswer{};
    });
    int beeps = Seams::BeepCount();
    ProgressContainer control;
    control.Setup(false, true);
    QSignalSpy closed(&control, &ProgressContainer::CloseSelf);
    EXPECT_FALSE(control.SetProgress(100, 100, kBlock, 99, true, "Read error at block 99", false));
    EXPECT_EQ(notes, std::vector<std::string>{"Read error at block 99|"});
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(control.WasStopped());

    ProgressContainer quiet;
    QSignalSpy quietClosed(&quiet, &ProgressContainer::CloseSelf);
    EXPECT_FALSE(quiet.SetProgress(100, 100, kBlock, 99, true, "", false));
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_EQ(quietClosed.count(), 1);
}

TEST(ProgressControl, SinkOutlivesTheControl)
{
    auto control = new ProgressContainer;
    control->Setup(false, true);
    std::shared_ptr<ProgressReports> sink = control->Reports();
    EXPECT_TRUE(sink->SetProgress(10, 1, kBlock, 1, false, "", false));
    control->CancelButton()->click();
    EXPECT_FALSE(sink->IsClosing());
    delete control;
    EXPECT_TRUE(sink->IsClosing());
    EXPECT_TRUE(sink->WasStopped());
    EXPECT_FALSE(sink->SetProgress(10, 2, kBlock, 2, false, "x", true));
    EXPECT_FALSE(sink->SetProgress(10, 10, kBlock, 2, true, "", false));
}

} // namespace

// The main context waits for the template load behind the real "Loading Templates..." window.

#include "templates/window/TemplatesWaitWin.h"

#include "DialogAnswers.h"
#include "TestSupport.h"
#include "app/App.h"
#include "framework/Thread.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

// The application's door for tests.
struct AppTestAccess {
    static void Reset() { App::ResetForTest(); }
};

namespace {

class TemplatesWaitWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting unloaded makes the lookup in the test body wait for its own templates.xml, not
        // find data left by an earlier test.
        Templates::Unload();
        TestSupport::AnswerDialogsFrom(shown, answers);
        TemplatesWaitWin::Install();
    }
    // Closing the wait window runs the quit rule; the next test starts with the program running.
    void TearDown() override
    {
        Templates::Unload();
        Templates::SetWaitWindowFactory({});
        AppTestAccess::Reset();
    }

    TestSupport::TempDir dir;
    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
};

TEST_F(TemplatesWaitWinTest, LookupOnTheMainContextShowsTheWindowUntilTheLoadEnds)
{
    std::string body;
    // A large document keeps the load busy long enough for the 1 ms timer below to tick while the
    // wait window is up; with a few entries the load could end before a single tick.
    for (int i = 0; i < 20000; ++i)
        body += "<namespace id=\"n" + std::to_string(i) + "\"/>\n";
    TestSupport::WriteFile(dir / "templates.xml", "<templates>\n" + body + "</templates>\n");
    ASSERT_TRUE(Templates::Init(dir.Path()));

    std::string modalTitle;
    bool loadingWhileShown = false;
    QTimer watch;
    watch.setInterval(1);
    // Timeouts are delivered only while events are processed, so a sighting here also proves that
    // the waiting lookup keeps them flowing. Only the first visible modal is recorded, and the
    // loading state is read at that same moment.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible() && modalTitle.empty()) {
            modalTitle = modal->windowTitle().toStdString();
            loadingWhileShown = Templates::IsLoading();
        }
    });
    watch.start();
    EXPECT_EQ(Templates::TemplateByID("n1", ""), nullptr);
    watch.stop();

    EXPECT_EQ(modalTitle, "Loading Templates...");
    EXPECT_TRUE(loadingWhileShown);
    EXPECT_FALSE(Templates::IsLoading());
    EXPECT_EQ(Templates::NameSpaceLabels().Size(), 20000u);
    // The pointer may be null or name a hidden widget; both count as closed.
    QWidget* modal = QApplication::activeModalWidget();
    EXPECT_TRUE(!modal || !modal->isVisible());
    EXPECT_TRUE(shown.empty());
}

} // namespace

// Loading the template file on the loader thread, and waiting for it.

#include "ParserTestSupport.h"

#include "DialogAnswers.h"
#include "TestSupport.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Enough declarations that the load spans many rounds of the scheduler.
std::string SlowFile()
{
    std::string body;
    // Every namespace gets an id of its own, so a finished load can be recognised by its 4000
    // labels.
    for (int i = 0; i < 4000; ++i)
        body += "<namespace id=\"n" + std::to_string(i) + "\" label=\"L\"/>\n";
    return "<templates>\n" + body + "</templates>\n";
}

// Records how often it was shown and shows "modally" by running the scheduler until hidden.
class FakeWaitWindow : public Templates::WaitWindow {
public:
    // The optional callback runs once the window counts as shown and before it starts to poll,
    // which lets a test act in the middle of a wait.
    explicit FakeWaitWindow(std::function<void()> whileShown = {}) : whileShown(std::move(whileShown)) {}
    void ShowUntilHidden() override
    {
        ++shows;
        if (whileShown)
            whileShown();
        // Sleeping hands control to the scheduler, so the loader can go on and the window can be
        // hidden. A bare loop would leave it no turn to run.
        while (!hidden)
            Thread::Sleep(1);
    }
    void DoHide() override { hidden = true; }

    // Static because the factory makes the windows and the tests hold no pointer to them. SetUp
    // sets it back to zero for each test.
    static inline int shows = 0;

private:
    std::function<void()> whileShown;
    bool hidden = false;
};

// Gives each test an empty registry, a folder for its own templates.xml, recorded dialogs with
// prepared answers, and a fake wait window in place of a real one.
class TemplatesLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Templates::Unload();
        FakeWaitWindow::shows = 0;
        TestSupport::AnswerDialogsFrom(shown, answers);
        Templates::SetWaitWindowFactory([] { return std::make_unique<FakeWaitWindow>(); });
    }
    // The registries and the window factory are global, so both are cleared for the tests that
    // follow.
    void TearDown() override
    {
        Templates::Unload();
        Templates::SetWaitWindowFactory({});
    }
    void Write(const std::string& text, mode_t mode = 0644)
    {
        TestSupport::WriteFile(dir / "templates.xml", text);
        // chmod sets the exact mode, whatever the process's umask did when the file was created.
        // The test for root depends on this.
        ASSERT_EQ(::chmod((dir / "templates.xml").c_str(), mode), 0);
    }
    // Gives only the message texts, in the order shown, so that a test can compare the whole list
    // and notice an extra or repeated dialog.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const auto& request : shown)
            messages.push_back(request.message);
        return messages;
    }

    TestSupport::TempDir dir;
    std::vector<Seams::DialogRequest> shown;
    // Holds the buttons to press in the dialogs to come, in order. It stays empty in tests that
    // prepare no answer.
    std::deque<Seams::DialogAnswer::Button> answers;
};

TEST_F(TemplatesLoadTest, MainContextLookupWaitsBehindTheWindowUntilTheLoadEnds)
{
    Write(SlowFile());
    ASSERT_TRUE(Templates::Init(dir.Path()));
    // Init only starts the load, and the file is long enough that it cannot be over yet.
    EXPECT_TRUE(Templates::IsLoading());

    // The id is in no template, so null is the right answer, but it may come only after the whole
    // file has been read.
    EXPECT_EQ(Templates::TemplateByID("x", ""), nullptr);
    EXPECT_FALSE(Templates::IsLoading());
    EXPECT_EQ(FakeWaitWindow::shows, 1);
    EXPECT_EQ(Templates::NameSpaceLabels().Size(), 4000u);
    EXPECT_TRUE(shown.empty());

    Templates::WaitForLoadToFinish(); // after a successful load nothing shows
    EXPECT_EQ(FakeWaitWindow::shows, 1);
    EXPECT_TRUE(shown.empty());
}

TEST_F(TemplatesLoadTest, FiberLookupWaitsWithoutTheWindow)
{
    Write(SlowFile());
    ASSERT_TRUE(Templates::Init(dir.Path()));
    // Both results start with values that would fail the checks, so a reader that never ran cannot
    // pass the test.
    bool loadingWhenBack = true;
    size_t labelsSeen = 0;
    Thread reader([&] {
        Templates::StructByID("x", "");
        loadingWhenBack = Templates::IsLoading();
        labelsSeen = Templates::NameSpaceLabels().Size();
    });
    reader.Run();
    // The fiber writes to local variables by reference, so it must have finished before they are
    // checked and before the test returns.
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    EXPECT_FALSE(loadingWhenBack);
    EXPECT_EQ(labelsSeen, 4000u);
    EXPECT_EQ(FakeWaitWindow::shows, 0);
}

TEST_F(TemplatesLoadTest, NestedWaitsShareOneWindowAndAllEndWithTheLoad)
{
    Write(SlowFile());
    bool innerLoading = true;
    // Replaces the fixture's factory with one whose window waits for the load a second time while
    // it is being shown.
    Templates::SetWaitWindowFactory([&] {
        return std::make_unique<FakeWaitWindow>([&] {
            Templates::WaitForLoadToFinish();
            innerLoading = Templates::IsLoading();
        });
    });
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    // The inner wait must not open a window of its own, and it must return only when the load is
    // over.
    EXPECT_EQ(FakeWaitWindow::shows, 1);
    EXPECT_FALSE(innerLoading);
    EXPECT_FALSE(Templates::IsLoading());
}

TEST_F(TemplatesLoadTest, FailedLoadIsReportedOnceAfterItsParseError)
{
    // The wrong value stands on the second line of the file, which is the line the report must
    // name.
    Write("<templates>\n<endianness type=\"sideways\"/>\n</templates>\n");
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    // The second wait finds the same failed load and must not add another message.
    Templates::WaitForLoadToFinish();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Parse error in templates.xml (Assertion Failed), line 2",
                                                    "Loading the Templates failed"}));
}

TEST_F(TemplatesLoadTest, MissingFileAsksToQuitAndIgnoreReportsTheFailureOnce)
{
    // The first answer presses Quit, which makes Init return false. The second presses Ignore, and
    // Init goes on without a file.
    answers = {Seams::DialogAnswer::Button::Action, Seams::DialogAnswer::Button::Cancel};
    EXPECT_FALSE(Templates::Init(dir.Path())); // "Quit"
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Essential file missing");
    EXPECT_EQ(shown[0].explanation, "The templates file can't be found (name: " + (dir / "templates.xml").string() + ").");
    EXPECT_EQ(shown[0].actionCaption, "Quit");
    EXPECT_EQ(shown[0].cancelCaption, "Ignore");

    EXPECT_TRUE(Templates::Init(dir.Path())); // "Ignore"
    // The lookup meets the failed load and reports it. The call to All() after it must stay
    // silent.
    EXPECT_EQ(Templates::TemplateByID("x", ""), nullptr);
    Templates::All();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Essential file missing", "Essential file missing",
                                                    "Loading the Templates failed"}));
}

TEST_F(TemplatesLoadTest, TemplateTestsAreRefusedAfterTheLoadHasEnded)
{
    Write("<templates><template-test ref=\"t\"><hexdata>01</hexdata></template-test></templates>");
    std::string unhandled;
    // The exception leaves the loader thread unhandled, so this handler is the way to see its
    // message.
    Thread::SetUnhandledExceptionHandler([&](const RuntimeException& e) { unhandled = e.Message(); });
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    // The handler refers to the local string, so it is removed before that string goes out of
    // scope.
    Thread::SetUnhandledExceptionHandler({});
    EXPECT_EQ(unhandled, "<test> only allowed in selftest file");
    EXPECT_FALSE(Templates::IsLoading());
    // The test element was read and kept although running it was refused, and the user sees no
    // dialog about it.
    ASSERT_EQ(Templates::Tests().size(), 1u);
    EXPECT_TRUE(shown.empty());
}

// Running as root, template code is read only from a file that only root may change.
TEST_F(TemplatesLoadTest, RootRefusesATemplateFileOthersMayWrite)
{
    // Only the reported user id is faked here, so the refusal can be checked without real root
    // rights.
    Seams::SetEffectiveUserId([] { return 0u; });
    // Mode 0664 lets the group write, and that alone must be enough for a refusal, even with
    // harmless content.
    Write("<templates/>", 0664);
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "Parse error in templates.xml (Templates.TemplateFileRefused), line 0");
    EXPECT_NE(shown[0].explanation.find("nobody else may change"), std::string::npos) << shown[0].explanation;
    EXPECT_EQ(shown[1].message, "Loading the Templates failed");

    // The accepting half needs a file that really belongs to root, which a faked user id cannot
    // provide.
    REQUIRE_AVAILABLE(TestSupport::NeedsRoot("a file owned by root"));
    // Drops the messages of the refused load, so that the last check speaks for the second load
    // only.
    shown.clear();
    Write("<templates/>", 0644);
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    EXPECT_TRUE(shown.empty());
}

} // namespace

namespace {

// The loader thread's stack holds the deepest nesting the parser allows, and runaway recursion ends
// as a parse error, not as a crash.
TEST_F(TemplatesLoadTest, LoaderStackHoldsTheDeepestAllowedNesting)
{
    std::string deep;
    // Opens one level less than the limit, so the macro below starts just short of it.
    for (int i = 0; i < Templates::Parser::kMaxDepth - 1; ++i)
        deep += "<namespace id=\"n\">";
    // The macro uses itself, so expanding it would never end on its own and the depth limit has to
    // stop it.
    deep += "<macro id=\"m\"><use-macro ref=\"m\"/></macro><use-macro ref=\"m\"/>";
    for (int i = 0; i < Templates::Parser::kMaxDepth - 1; ++i)
        deep += "</namespace>";
    Write("<templates>" + deep + "</templates>");
    ASSERT_TRUE(Templates::Init(dir.Path()));
    Templates::WaitForLoadToFinish();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Parse error in templates.xml (Stack Overflow), line 1",
                                                    "Loading the Templates failed"}));
}

} // namespace

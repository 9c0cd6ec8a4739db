// Every test executable runs its tests inside one QApplication on the offscreen platform.
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/ui/MessageDialog.h"
#include "platform/PlatformCF.h"
#include "TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

// Where the tests' disk listings look for the machine's disks unless a test shows them its own: a
// folder that is not there, so that no test opens another program's device (a hung loop device of
// another test among them) by forgetting to.
std::string& NoDisks()
{
    static std::string folder = (std::filesystem::temp_directory_path() / "dravik-test-no-sysfs").string();
    return folder;
}

class SeamReset : public ::testing::EmptyTestEventListener {
    // The program reads its preferences off the main thread as it starts, before any window opens,
    // and never on the main thread later: each test starts as the program does (a test that moved
    // the preferences elsewhere left them unread).
    void OnTestStart(const ::testing::TestInfo&) override
    {
        const TestSupport::TestsOwnUse own; // in the program, read off the main thread at its start
        PlatformCF::ReadPreferences();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        Seams::Reset();
        Seams::SetSysfsRoot(NoDisks());
    }
};

// The program's own home folder; removed at exit, after the settings kept until then are saved.
std::string& HomeRoot()
{
    static std::string root;
    return root;
}

void RemoveHomeRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(HomeRoot(), ec);
}

// Every event handed out is counted while it is handled: a test's own use of a medium is its own
// only outside them.
class CountingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        struct Handling {
            Handling() { ++TestSupport::TestsOwnUse::EventsHandled(); }
            ~Handling() { --TestSupport::TestsOwnUse::EventsHandled(); }
        } handling;
        return QApplication::notify(receiver, event);
    }
};

// A call that would wait on the main thread fails the running test, with the stack that made it,
// wherever it comes from: an event, a cooperative thread, or a click, an action or a window's
// command made straight from the test's body, which stand for the user's. Only the test's own set-up
// and checks (opening its images, reading what a command wrote), made inside a TestsOwnUse, may;
// and in a program whose tests drive classes without windows, whatever its tests' bodies call.
void FailWaitOnMainThread(const char* call)
{
    if (TestSupport::TestsOwnUse::Active())
        return;
    if (TestSupport::kBodiesAreTheTestsOwn && TestSupport::TestsOwnUse::EventsHandled() == 0 && Thread::OnMainContext())
        return;
    std::string stack;
    for (const std::string& frame : RuntimeException("").Stack())
        stack += "\n    " + frame;
    // Each place once a test: a loop that makes the call at every turn says so once.
    static std::string test;
    static std::set<std::string> told;
    const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string now = running ? std::string(running->test_suite_name()) + "." + running->name() : std::string();
    if (now != test) {
        test = now;
        told.clear();
    }
    if (!told.insert(call + stack).second)
        return;
    ADD_FAILURE() << call << " was made on the main thread, where it waits on the medium with every window:" << stack;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Tests never touch the user's own settings, nor leave journals on the user's desktop: each
    // test program has a home folder of its own, so programs run side by side never share a file.
    std::string root = (std::filesystem::temp_directory_path() / "dravik-home-XXXXXX").string();
    if (mkdtemp(root.data()) != nullptr) {
        HomeRoot() = root;
        std::atexit(RemoveHomeRoot);
        std::error_code ec;
        const std::filesystem::path config = std::filesystem::path(root) / "config";
        const std::filesystem::path home = std::filesystem::path(root) / "home";
        std::filesystem::create_directory(config, ec);
        std::filesystem::create_directory(home, ec);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        // Qt makes a runtime folder in the temporary folder when the session names none: this
        // program's home folder holds it then.
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            const std::filesystem::path runtime = std::filesystem::path(root) / "runtime";
            std::filesystem::create_directory(runtime, ec);
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
        NoDisks() = (std::filesystem::path(root) / "no-sysfs").string();
    }
    ::testing::InitGoogleTest(&argc, argv);
    CountingApplication app(argc, argv);
    Seams::SetBeepSilent(true);
    Seams::SetMainThreadWaitCheck(&FailWaitOnMainThread);
    Seams::SetSysfsRoot(NoDisks());
    MessageDialog::Install();
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeamReset);
    return RUN_ALL_TESTS();
}

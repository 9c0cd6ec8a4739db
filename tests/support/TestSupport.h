#pragma once
// Small helpers shared by the tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// A fresh folder that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The shared sample images: $DRAVIK_TESTDATA, else the build's DRAVIK_TESTDATA_DIR (by default
// ../shared/testdata beside the project).
std::filesystem::path TestDataDir();
// A test that needs a sample file fails at once, naming the path, when the file is not there:
//   ASSERT_SAMPLE_EXISTS(TestSupport::TestDataDir() / "util-linux");
#define ASSERT_SAMPLE_EXISTS(path) \
    ASSERT_TRUE(std::filesystem::exists(path)) << "the sample file or folder " << (path) << " is missing"
// A test that needs a tool or a part of the machine fails at once, naming what is missing: make
// test installs every tool the suite runs (scripts/setup), so a test that ended quietly without one
// would only hide that it never ran. `why` is empty when everything is there:
//   REQUIRE_TOOLS("sfdisk", "sgdisk");
//   REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
#define REQUIRE_AVAILABLE(why)                                                        \
    do {                                                                              \
        if (const std::string requireWhy = (why); !requireWhy.empty())                \
            GTEST_FAIL() << requireWhy;                                               \
    } while (false)
#define REQUIRE_TOOLS(...) REQUIRE_AVAILABLE(::TestSupport::MissingTools({__VA_ARGS__}))
// The project's source folder.
std::filesystem::path SourceDir();

// Runs a program from an argument vector; returns its exit code (-1 when it could not start).
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);
// The same with the file as the program's standard input (none when input is empty).
int RunWithInput(const std::vector<std::string>& argv, const std::filesystem::path& input, std::string* output = nullptr);
// True when the program can be found on PATH.
bool HaveTool(const std::string& name);
bool IsRoot();
// "sfdisk is not installed" for each of the tools that cannot be found; empty when all can.
std::string MissingTools(const std::vector<std::string>& names);
// "<what> needs root" unless the tests run as root.
std::string NeedsRoot(const std::string& what);
// Runs the work as an ordinary user and gives the text it returned: in this process when the
// tests run as one, else in a child process that gave up root for the user nobody (folders the
// work uses must then be open to others). None, with the reason in skipReason, when neither can
// be done. The work must not touch windows: the child never returns to the test program.
std::optional<std::string> AsOrdinaryUser(const std::function<std::string()>& work, std::string& skipReason);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// Closes every top-level window. A window's close may run events that delete others (a closing
// connection window waits for its peer's goodbye in the event loop): each is held while the others
// close, and one gone meanwhile is passed over.
void CloseTopLevelWindows();

// Serves events and runnable cooperative threads, as the program's event loop does, until done
// holds or bound has passed; whether done holds.
bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

// While one lives, the calls made are the test's own (its set-up and checks on a medium, made on
// purpose on the main thread), not the program's: the check that the main thread never waits on a
// medium lets them be. Nothing else is exempt: what a click, an action, a shortcut or a call of a
// window's command reaches is the program's own work, checked as when a user does it. Only the
// calls made in the same place as the scope are the test's: not those of an event handled or a
// cooperative thread run meanwhile (a wait of the test's that serves events serves the program).
// Counted, so scopes may nest.
class TestsOwnUse {
public:
    TestsOwnUse();
    ~TestsOwnUse();
    TestsOwnUse(const TestsOwnUse&) = delete;
    TestsOwnUse& operator=(const TestsOwnUse&) = delete;
    static bool Active();
    // The test program's application counts the events it is handling, nested.
    static int& EventsHandled();

private:
    const void* context_;
    int events_;
};

// Whether this test program drives the program's classes straight from its tests' bodies (see
// DrivesClasses.cpp); false in the programs whose tests act as a user does, on windows.
extern const bool kBodiesAreTheTestsOwn;

// Runs use as the test's own (its set-up or its checks) and gives what it returned:
//   ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
template <typename Use>
auto Own(Use use) -> decltype(use())
{
    const TestsOwnUse own;
    return use();
}

} // namespace TestSupport

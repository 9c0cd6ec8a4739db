/*
 * Checks the settings store from typed values down to the property list file. SmartPreferences
 * passes values to CFPreferences, whose state is shared by the whole process and stays dirty until
 * a synchronise writes the file. A store also synchronises when it is destroyed, so the order of
 * scopes, folder changes and checks matters throughout. UseFolder selects the folder and forgets
 * what is in memory, which is how the tests force a fresh read from disk. The folder rules are
 * tested separately through the environment.
 */
#include "platform/CFBoolean.h"
#include "platform/CFDate.h"
#include "platform/CFMutableDictionary.h"
#include "platform/CFString.h"
#include "platform/CFMutableArray.h"
#include "platform/CFURL.h"
#include "platform/CFNull.h"
#include "platform/CFNumber.h"
#include "platform/CFPreferences.h"
#include "platform/PlatformCF.h"
#include "platform/PlatformSymbols.h"
#include "platform/SmartPreferences.h"

#include "app/App.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CoreFoundation;

namespace {

class Preferences : public ::testing::Test {
protected:
    // Every test starts with an empty store in a folder that does not exist yet, so no real
    // settings are touched.
    void SetUp() override { CFPreferences::UseFolder((dir / "Dravik").string()); }
    void TearDown() override { CFPreferences::UseFolder(""); } // the folder goes with the test

    std::filesystem::path File() const { return dir / "Dravik" / "Dravik.plist"; }

    TestSupport::TempDir dir;
};

// Stored booleans come back as CFBoolean objects, not as bool. Comparing the pointers is enough
// because GetTrue hands out one shared object; a Variant of another kind gives false.
bool IsTrueObject(const Variant& v)
{
    auto* object = std::get_if<std::shared_ptr<CFType>>(&v);
    return object && *object == CFBoolean::GetTrue();
}

} // namespace

TEST_F(Preferences, WritingTheStoredValueLeavesTheStoreClean)
{
    SmartPreferences store;
    store.SetValue("Count", int32_t(5));
    EXPECT_TRUE(CFPreferences::Dirty());
    // The store must be clean before a value is written again, or the mark left by the first write
    // would hide the result.
    store.Sync(false);
    EXPECT_FALSE(CFPreferences::Dirty());

    store.SetValue("Count", int32_t(5));
    store.SetValue("Count", 5.0); // equal by value to the stored integer
    EXPECT_FALSE(CFPreferences::Dirty());

    // A 5 stored with another integer width is equal too.
    int16_t narrow = 5;
    auto stored = std::make_shared<CFNumber>(
        PlatformCF::CFNumberCreate(nullptr, PlatformCF::kCFNumberSInt16Type, &narrow), true);
    store.SetValue("Narrow", std::shared_ptr<CFType>(stored));
    store.Sync(false);
    store.SetValue("Narrow", int32_t(5));
    EXPECT_FALSE(CFPreferences::Dirty());

    store.SetValue("Flag", true);
    store.Sync(false);
    store.SetValue("Flag", true);
    store.SetValue("Name", std::string("disk"));
    store.Sync(false);
    store.SetValue("Name", std::string("disk"));
    EXPECT_FALSE(CFPreferences::Dirty());
    // Text is compared with its case, so "Disk" over "disk" counts as a change.
    store.SetValue("Name", std::string("Disk"));
    EXPECT_TRUE(CFPreferences::Dirty());
}

TEST_F(Preferences, KindsThatCannotBeStoredRaise)
{
    SmartPreferences store;
    store.SetValue("Big", int32_t(1));
    // Saving first makes the last check meaningful: a refused write must neither replace the
    // stored 1 nor mark the store dirty.
    store.Sync(false);
    EXPECT_THROW(store.SetValue("Big", int64_t(1) << 40), RuntimeException);
    EXPECT_THROW(store.SetValue("Big", Variant()), RuntimeException);
    EXPECT_THROW(store.SetValue("Null", std::shared_ptr<CFType>(std::make_shared<CFNull>())), IllegalCastException);
    // The number went in as int32_t and comes back as int64_t. Variant equality compares the kind
    // as well, so the expected value has to be spelled int64_t.
    EXPECT_EQ(store.Value("Big", int32_t(0)), Variant(int64_t(1)));
    EXPECT_FALSE(CFPreferences::Dirty());
}

TEST_F(Preferences, ValuesReadBackByKind)
{
    SmartPreferences store;
    store.SetValue("Int", int32_t(-3));
    store.SetValue("Whole", 2.0);
    store.SetValue("Single", 0.5f);
    store.SetValue("Text", std::string("Grüße"));
    store.SetValue("Flag", true);
    store.SetValue("When", std::shared_ptr<CFType>(CFDate::Now()));
    auto list = std::make_shared<CFMutableArray>(0);
    list->Append(MakeCFNumber(int64_t(1)));
    store.SetValue("List", std::shared_ptr<CFType>(list));

    EXPECT_EQ(store.Value("Int", int32_t(0)), Variant(int64_t(-3)));
    // A whole number written as a double stays a double and does not turn into an integer. The
    // float 0.5 below comes back as a double too, and is exact in both widths.
    EXPECT_EQ(store.Value("Whole", int32_t(0)), Variant(2.0));
    EXPECT_EQ(store.Value("Single", int32_t(0)), Variant(0.5));
    EXPECT_EQ(store.Value("Text", int32_t(0)), Variant(std::string("Grüße")));
    EXPECT_TRUE(IsTrueObject(store.Value("Flag", false)));
    EXPECT_TRUE(store.BoolValue("Flag", false));
    // Value has no plain form for dates and arrays, so it hands back the caller's default, here 9
    // in its own int32_t kind, although the key exists.
    EXPECT_EQ(store.Value("When", int32_t(9)), Variant(int32_t(9)));
    EXPECT_EQ(store.Value("List", int32_t(9)), Variant(int32_t(9)));
    EXPECT_EQ(store.Value("Never", std::string("d")), Variant(std::string("d")));
    EXPECT_EQ(store.IntegerValue("Int", 0), -3);
    EXPECT_EQ(store.TextValue("Never", "x"), "x");
}

TEST_F(Preferences, ValuesPersistThroughTheFile)
{
    {
        SmartPreferences first;
        first.SetValue("ThousandsDelimiter", std::string(","));
        first.SetValue("AlwaysRunAsRoot", false);
        first.SetValue("ScanMode", int32_t(2));
        first.SetValue("Ratio", 0.125);
        // Setting values touches only memory; the file first appears when the scope ends.
        EXPECT_FALSE(std::filesystem::exists(File()));
    } // the store synchronises while it goes
    EXPECT_TRUE(std::filesystem::exists(File()));
    EXPECT_FALSE(CFPreferences::Dirty());
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CFPreferences::UseFolder((dir / "Dravik").string()); // forget what is in memory
    SmartPreferences second;
    EXPECT_EQ(second.TextValue("ThousandsDelimiter", ""), ",");
    // The default is the opposite of the stored value, so a lost entry could not pass for the
    // stored false.
    Variant flag = second.Value("AlwaysRunAsRoot", true);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CFType>>(flag));
    EXPECT_EQ(std::get<std::shared_ptr<CFType>>(flag), CFBoolean::GetFalse());
    EXPECT_EQ(second.Value("ScanMode", int32_t(0)), Variant(int64_t(2)));
    // 0.125 is a power of two, so it survives the way through the file exactly.
    EXPECT_EQ(second.Value("Ratio", int32_t(0)), Variant(0.125));
}

TEST_F(Preferences, AFailedWriteIsLoggedAndKeepsTheStoreDirty)
{
    std::vector<std::string> errors;
    Seams::SetLogSink([&](Seams::LogLevel level, const std::string& text) {
        if (level == Seams::LogLevel::Error)
            errors.push_back(text);
    });
    // A folder below a plain file cannot be made, not even by root; a read-only folder stops
    // everyone but root.
    TestSupport::WriteFile(dir / "plain", "x");
    // This folder fails for every user, so the test has at least one case even when it runs as
    // root.
    std::vector<std::filesystem::path> folders = {dir / "plain" / "Dravik"};
    if (!TestSupport::IsRoot()) {
        std::filesystem::create_directory(dir / "locked");
        chmod((dir / "locked").c_str(), 0500);
        folders.push_back(dir / "locked");
    }
    for (const auto& folder : folders) {
        errors.clear();
        CFPreferences::UseFolder(folder.string());
        SmartPreferences store;
        store.SetValue("Key", int32_t(1));
        // The failed save does not raise: it logs one error and leaves the store dirty, so a later
        // synchronise can try again.
        store.Sync(true);
        EXPECT_TRUE(CFPreferences::Dirty()) << folder;
        ASSERT_EQ(errors.size(), 1u) << folder;
        EXPECT_NE(errors[0].find("preferences could not be saved"), std::string::npos) << errors[0];
        EXPECT_EQ(store.Value("Key", int32_t(0)), Variant(int64_t(1))); // still readable in memory
        // The store synchronises when it is destroyed at the end of this pass, so the folder is
        // switched back first; otherwise it would try the unwritable one once more.
        CFPreferences::UseFolder((dir / "Dravik").string());
    }
    chmod((dir / "locked").c_str(), 0700);
}

TEST_F(Preferences, ABrokenFileIsReportedAndReadAsEmpty)
{
    std::vector<std::string> lines;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { lines.push_back(text); });
    std::filesystem::create_directories(dir / "Dravik");
    TestSupport::WriteFile(File(), "<plist><dict><key>A</key><integer>12x</integer></dict></plist>");
    // Selecting the folder again after the file is written makes the next read take it from disk.
    CFPreferences::UseFolder((dir / "Dravik").string());
    SmartPreferences store;
    // "12x" is no integer, and the key then reads as absent, so the default 3 comes back.
    EXPECT_EQ(store.Value("A", int32_t(3)), Variant(int32_t(3)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad integer"), std::string::npos) << lines[0];
    // The rejected text is kept unchanged beside the settings file under the added ending .broken.
    EXPECT_EQ(TestSupport::ReadFile(File().string() + ".broken"),
              "<plist><dict><key>A</key><integer>12x</integer></dict></plist>");
}

// The temporary files that saves left beside the settings file (given up while the medium hung,
// in copies of the program that ended before the medium let the files go) are removed as the
// file is next read: those of a process that has ended and of one whose id another program has
// taken. A running copy's stay (it may be saving), this program's own stay for its own saves to
// remove, and so does every other name.
TEST_F(Preferences, LeftoverTemporaryFilesOfNoRunningCopyGoAsTheFileIsRead)
{
    // A copy of this program that runs (same name) for as long as the test, and one that has ended.
    const pid_t running = ::fork();
    // The child only pauses, so its id belongs to a live process with this program's name until
    // the guard below kills it.
    ASSERT_GE(running, 0);
    if (running == 0)
        for (;;)
            ::pause();
    // A failed ASSERT returns from the test early; the destructor still kills and reaps the child
    // then, so no paused process is left behind.
    struct EndRunning {
        pid_t pid;
        ~EndRunning()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } endRunning{running};
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        ::_exit(0);
    // Waiting reaps the child. Until then its id would still belong to a zombie process and not
    // count as gone.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    const auto folder = dir / "Dravik";
    std::filesystem::create_directories(folder);
    TestSupport::WriteFile(File(), "<plist><dict><key>A</key><integer>7</integer></dict></plist>");
    const std::string own = std::to_string(::getpid());
    // Names of temporary files have the form Dravik.plist.<pid>-<number>-<number>. Both of these
    // fit it, and neither pid belongs to a running copy of this program.
    const std::set<std::string> gone = {"Dravik.plist." + std::to_string(ended) + "-0-123456",
                                        "Dravik.plist.1-4-99"}; // pid 1 runs, but is not this program
    // Besides the files of the two live processes, these are near misses: a missing third number,
    // a trailing letter, a negative pid and another base name. Loosening the name match would
    // delete one of them.
    const std::set<std::string> kept = {"Dravik.plist",
                                        "Dravik.plist." + std::to_string(running) + "-0-5",
                                        "Dravik.plist." + own + "-3-7",
                                        "Dravik.plist.broken",
                                        "Dravik.plist." + std::to_string(ended) + "-0",
                                        "Dravik.plist." + std::to_string(ended) + "-0-1x",
                                        "Dravik.plist.-1-0-5",
                                        "Other.plist." + std::to_string(ended) + "-0-1"};
    for (const std::string& name : gone)
        TestSupport::WriteFile(folder / name, "");
    for (const std::string& name : kept)
        if (name != "Dravik.plist")
            TestSupport::WriteFile(folder / name, "");

    CFPreferences::UseFolder(folder.string());
    SmartPreferences store;
    // The first read loads the file, and that is when the leftovers go, so the folder is listed
    // only afterwards.
    EXPECT_EQ(store.Value("A", int32_t(0)), Variant(int64_t(7)));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, kept);
}

TEST_F(Preferences, TheApplicationHoldsTheOneStore)
{
    EXPECT_EQ(&App::Prefs(), &SmartPreferences::Shared());
    App::Prefs().SetValue("AlwaysRunAsRoot", true);
    // Releasing the shared store saves it, which is why the checks below find a clean state and a
    // file without any call to Sync.
    SmartPreferences::ReleaseShared(); // what the application does when it goes
    EXPECT_FALSE(CFPreferences::Dirty());
    EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(Preferences, GroupedNumbersTakeTheirDelimiterFromThePreferences)
{
    App::Prefs().SetValue("ThousandsDelimiter", std::string(","));
    // From here on BigNumStr gets its delimiter from the preferences. The first call fetches it
    // and keeps it, so the change to "." further down has no effect on 1,000.
    App::ConnectPreferences();
    EXPECT_EQ(Globals::BigNumStr(int64_t(1234567)), "1,234,567");
    App::Prefs().SetValue("ThousandsDelimiter", std::string("."));
    EXPECT_EQ(Globals::BigNumStr(int64_t(1000)), "1,000"); // read once per run
    // Hands over an empty source so that later tests do not reach into this test's preferences.
    Globals::SetThousandsDelimiterSource({});
}

TEST_F(Preferences, AMissingSynchroniseFunctionRaises)
{
    SmartPreferences store;
    store.SetValue("Key", true);
    PlatformSymbols::SetHidden("CFPreferencesAppSynchronize", true);
    EXPECT_THROW(store.Sync(false), FunctionNotFoundException);
    // The function has to be visible again before the store is destroyed, because its destructor
    // synchronises as well.
    PlatformSymbols::SetHidden("CFPreferencesAppSynchronize", false);
    // The call that raised saved nothing, so the value is still waiting to be written.
    EXPECT_TRUE(CFPreferences::Dirty());
    store.Sync(false);
    EXPECT_FALSE(CFPreferences::Dirty());
    EXPECT_NE(TestSupport::ReadFile(File()).find("<key>Key</key>\n\t\t<true/>"), std::string::npos)
        << TestSupport::ReadFile(File());
}

TEST_F(Preferences, ObjectsWithoutFileFormAreLeftOutOfTheFile)
{
    {
        SmartPreferences store;
        auto table = CFMutableDictionary::Create();
        // A URL has no form in the file. Only this entry is dropped: its neighbour "n" and the key
        // "After" must still be written.
        table->SetValue(std::make_shared<CFString>("url"), std::make_shared<CFURL>("http://example.org/"));
        table->SetValue(std::make_shared<CFString>("n"), MakeCFNumber(int64_t(7)));
        store.SetValue("Table", std::shared_ptr<CFType>(table));
        store.SetValue("After", std::string("kept"));
    }
    // Forgets the objects in memory, where the table still has both entries, so that the count of
    // 1 comes from the file.
    CFPreferences::UseFolder((dir / "Dravik").string());
    auto table = std::dynamic_pointer_cast<CFDictionary>(CFPreferences::Value("Table"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Count(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<CFNumber>(table->Value(std::make_shared<CFString>("n")))->Int64Value(), 7);
    EXPECT_EQ(SmartPreferences().TextValue("After", ""), "kept");
}

TEST(PreferencesFolder, FollowsTheXdgRules)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The text is copied because setenv may invalidate what getenv returned. Afterwards the
    // pointer only tells whether the variable was set.
    const std::string saved = xdg ? xdg : "";
    // An empty folder lifts any explicit choice, so that the environment decides.
    PlatformCF::SetPreferencesFolder("");
    setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(PlatformCF::PreferencesFile(), "/srv/conf/Dravik/Dravik.plist");
    setenv("XDG_CONFIG_HOME", "relative", 1); // ignored, as the rules say
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(PlatformCF::PreferencesFolder(), std::string(home) + "/.config/Dravik");
    }
    // A variable that was not set is removed again rather than set to an empty text, so the
    // environment is left as it was found.
    if (xdg)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

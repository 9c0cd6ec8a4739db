// Every test executable runs its tests inside one QApplication on the offscreen platform.
#include "framework/Seams.h"
#include "framework/ui/MessageDialog.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
    QApplication app(argc, argv);
    Seams::SetBeepSilent(true);
    Seams::SetSysfsRoot(NoDisks());
    MessageDialog::Install();
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeamReset);
    return RUN_ALL_TESTS();
}

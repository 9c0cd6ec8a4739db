// Every test executable runs its tests inside one QApplication on the offscreen platform.
#include "framework/Seams.h"
#include "framework/ui/MessageDialog.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class SeamReset : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { Seams::Reset(); }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Tests never touch the user's own settings.
    std::string config = (std::filesystem::temp_directory_path() / "dravik-config-XXXXXX").string();
    bool ownConfig = mkdtemp(config.data()) != nullptr;
    if (ownConfig)
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Seams::SetBeepSilent(true);
    MessageDialog::Install();
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeamReset);
    int result = RUN_ALL_TESTS();
    if (ownConfig) {
        std::error_code ec;
        std::filesystem::remove_all(config, ec);
    }
    return result;
}

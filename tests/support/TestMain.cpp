// Every test executable runs its tests inside one QApplication on the offscreen platform.
#include "framework/Seams.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class SeamReset : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { Seams::Reset(); }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Seams::SetBeepSilent(true);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeamReset);
    return RUN_ALL_TESTS();
}

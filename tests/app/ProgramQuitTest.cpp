// The program itself, run as the user runs it: quitting it while a read of a disk hangs ends the
// process at once, not when the medium answers, whether the desktop asks (SIGTERM) or the user
// presses Ctrl+C in the terminal that started it (SIGINT): both are the quit, which ends the
// program normally.

#include "../operations/BadSectorDevice.h"
#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

constexpr int kSlowMs = 60000;

void QuitsPromptlyWhileAReadOfADiskHangs(int signal)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    // Declared first, so that it goes last: a program that did not end is let go once the file
    // system below the device has gone.
    QProcess program;
    TestSupport::TempDir dir;
    const auto image = dir / "disk.img";
    TestSupport::WriteFile(image, std::string(4 << 20, '\x5A'));
    BadSectorDevice hung(dir, image, QStringList{QString("--slow=0:64:%1").arg(kSlowMs)});
    ASSERT_FALSE(hung.loop.empty()) << "the FUSE file could not be attached to a loop device";
    // The program lists this device only.
    TestSupport::TempDir sys;
    std::filesystem::create_directories(sys.Path() / "block");
    const std::string name = hung.loop.substr(5);
    std::filesystem::create_directory_symlink("/sys/block/" + name, sys.Path() / "block" / name);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DRAVIK_SYSFS_ROOT", QString::fromStdString(sys.Path().string()));
    environment.insert("HOME", QString::fromStdString(dir.Path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(DRAVIK_PROGRAM, QStringList{});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The disks window probes the device as the program starts, and its read hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hung.SlowReadsStarted() == 0 && program.state() == QProcess::Running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(hung.SlowReadsStarted(), 0u) << "the program did not read the disk: " << program.readAll().toStdString();
    ASSERT_EQ(program.state(), QProcess::Running);

    ::kill(pid_t(program.processId()), signal);
    const bool ended = program.waitForFinished(20000);
    EXPECT_TRUE(ended) << "the program outlived its windows";
    EXPECT_EQ(hung.SlowReadsEnded(), 0u) << "the program ended only when the medium answered";
    if (ended) {
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    } else {
        program.kill();
    }
    // The hung read ends with its file system, and the device can then be detached at once.
    hung.fs.kill();
    hung.fs.waitForFinished(5000);
}

TEST(ProgramQuit, EndsPromptlyAtTerminationWhileAReadOfADiskHangs)
{
    QuitsPromptlyWhileAReadOfADiskHangs(SIGTERM);
}

TEST(ProgramQuit, EndsPromptlyAtCtrlCWhileAReadOfADiskHangs)
{
    QuitsPromptlyWhileAReadOfADiskHangs(SIGINT);
}

} // namespace

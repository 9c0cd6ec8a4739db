// A running copy of the program that serves one disk-image file to a peer through its Remote
// Connection window: the end-to-end test starts it, connects to it and drives it through its
// standard input. Its user answers every question with the action button.
//   remote_peer_child <image> <desktop folder> <port> [slow-reads | read-consent-after=<seconds> |
//                     refuse-reads] [hold-first-read-question] [write-consent-after=<seconds>]
//                     [further image ...]
// Its user allows the first read of a disk at once, after 5 seconds with slow-reads, or after the
// seconds given, and refuses every read with refuse-reads (Cancel); writing to a disk at once or
// after the seconds given. With hold-first-read-question, the first question about a read stays
// open, the program serving events meanwhile as under an open question, until the command "answer".
// Prints "ready" once it listens, "request <disk> <command>" for every disk request as it comes,
// "asked: <question>" for every question and "answered: <question>"
// once its user answered it, "changed <device>
// <offset> <length>" for every change notice, "stopped" after the command "stop" (its Stop button),
// and "rolled back <0|1>" after the command "rollback",
// which rolls the image's journal back, and "ejected" after the command "eject", which ejects the
// image as its disks window's Eject does. A call of its own that would wait on the main thread, as
// the test programs check theirs, it prints as "main thread waited: <call>" with the stack that
// made it: the test fails on it. Its opening of the images and the rollback are the test's own.
#include "browsers/DisksWin.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/ChunkChangeInfo.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"
#include "model/NotificationReceiver.h"
#include "platform/PlatformCF.h"
#include "remote/EasyTCPSocket.h"
#include "remote/RemoteConnection.h"
#include "remote/window/RemoteConnectWin.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sys/prctl.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

class ChangePrinter : public NotificationReceiver {
public:
    void Notify(int32_t, const std::any& info) override
    {
        if (const auto* change = std::any_cast<ChunkChangeInfo>(&info))
            std::cout << "changed " << change->device << " "
                      << (change->byteRange ? std::to_string(change->byteRange->Offset()) + " " +
                                                  std::to_string(change->byteRange->Length())
                                            : std::string("all"))
                      << std::endl;
    }
};

bool RollBack(LocalFile& file)
{
    std::shared_ptr<JournalIterator> iterator = file.NewJournalIterator(false);
    if (!iterator || !file.Journal())
        return false;
    std::vector<int64_t> ids;
    JournalEntryInfo entry;
    bool error = false;
    while (iterator->GetNextEntry(entry, error))
        ids.push_back(entry.id);
    return !error && file.Journal()->Rollback(ids, true);
}

} // namespace

int main(int argc, char** argv)
{
    // Ends with the test that started it, even when that one was killed.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || argc < 4)
        return 2;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const std::string image = argv[1];
    int readConsentSeconds = 0;
    bool holdFirstReadQuestion = false;
    auto firstReadAnswered = std::make_shared<bool>(false);
    int writeConsentSeconds = 0;
    bool refuseReads = false;
    std::vector<std::string> moreImages;
    for (int i = 4; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "slow-reads")
            readConsentSeconds = 5;
        else if (argument.rfind("read-consent-after=", 0) == 0)
            readConsentSeconds = std::stoi(argument.substr(argument.find('=') + 1));
        else if (argument == "hold-first-read-question")
            holdFirstReadQuestion = true;
        else if (argument == "refuse-reads")
            refuseReads = true;
        else if (argument.rfind("write-consent-after=", 0) == 0)
            writeConsentSeconds = std::stoi(argument.substr(argument.find('=') + 1));
        else
            moreImages.push_back(argument);
    }
    static bool testsOwnUse = false;
    Seams::SetMainThreadWaitCheck([](const char* call) {
        if (testsOwnUse)
            return;
        std::string stack;
        for (const std::string& frame : RuntimeException("").Stack())
            stack += "\n    " + frame;
        std::cout << "main thread waited: " << call << stack << std::endl;
    });
    Seams::SetDesktopFolder(argv[2]);
    Seams::SetBeepSilent(true);
    // Its disks are its image alone: the machine's devices (other tests' hung loop devices among
    // them) are no business of the test, which would otherwise wait on whichever of them hangs.
    Seams::SetSysfsRoot((std::filesystem::path(image).parent_path() / "no-sysfs").string());
    Seams::SetDialogResponder([=](const Seams::DialogRequest& request) {
        std::cout << "asked: " << request.message << std::endl;
        Seams::DialogAnswer answer;
        if (request.message.find("read from") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::seconds(readConsentSeconds));
            static bool firstAsked = false;
            if (holdFirstReadQuestion && !std::exchange(firstAsked, true))
                while (!*firstReadAnswered)
                    Thread::Sleep(20);
            if (refuseReads)
                answer.button = Seams::DialogAnswer::Button::Cancel;
        }
        if (request.message.find("wants to modify") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::seconds(writeConsentSeconds));
        std::cout << "answered: " << request.message << std::endl;
        return answer;
    });

    testsOwnUse = true;
    // The program reads its preferences off the main thread as it starts, before any window opens.
    PlatformCF::ReadPreferences();
    auto file = std::make_shared<LocalFile>(image, false, 512);
    if (!DisksWin::LocalHost()->AddFile(file))
        return 3;
    for (const std::string& more : moreImages)
        if (!DisksWin::LocalHost()->AddFile(std::make_shared<LocalFile>(more, false, 512)))
            return 3;
    testsOwnUse = false;
    ChangePrinter printer;
    NotificationHandle subscription = DataCache::ChunkChanged()->AddListener(printer, 7, "child");

    RemoteConnectWin* window = RemoteConnectWin::Instance();
    window->show();
    window->listenBut->click();
    window->portEdit->setText(argv[3]);
    window->startBut->click();
    QObject::connect(&window->Connection()->Socket(), &EasyTCPSocket::ReceivedMessage,
                     [](int32_t id, const std::string& payload) {
                         if (id != RemoteConnection::MsgDiskRequest)
                             return;
                         std::vector<std::string> lines;
                         for (size_t start = 0, end = 0; end != std::string::npos && lines.size() < 3; start = end + 1) {
                             end = payload.find('\r', start);
                             lines.push_back(payload.substr(start, end == std::string::npos ? end : end - start));
                         }
                         if (!lines.empty() && lines.front().rfind("tag:", 0) == 0)
                             lines.erase(lines.begin());
                         lines.resize(2);
                         std::cout << "request " << lines[0] << " " << lines[1] << std::endl;
                     });
    std::cout << "ready" << std::endl;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            app.quit();
        } else if (line == "stop") {
            window->stopBut->click();
            std::cout << "stopped" << std::endl;
        } else if (line == "answer") {
            *firstReadAnswered = true;
        } else if (line == "eject") {
            file->Leave(file->LocalShortName() + " was ejected");
            DisksWin::LocalHost()->RemoveFile(file);
            std::cout << "ejected" << std::endl;
        } else if (line == "rollback") {
            testsOwnUse = true;
            const bool rolledBack = RollBack(*file);
            testsOwnUse = false;
            std::cout << "rolled back " << rolledBack << std::endl;
        }
    });
    return app.exec();
}

// The crash test's victim: writes blocks of an image journaled through a container, round after
// round, until it is killed. Arguments: image file, Desktop folder, bytes per write.
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Ends with the test that started it, even when that one was killed: it writes on for ever.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || argc != 4)
        return 1;
    QCoreApplication app(argc, argv);
    Seams::SetDesktopFolder(argv[2]);
    Seams::SetDialogResponder([](const Seams::DialogRequest& request) -> Seams::DialogAnswer {
        std::fprintf(stderr, "%s %s\n", request.message.c_str(), request.explanation.c_str());
        _exit(3);
    });
    auto disk = std::make_shared<LocalFile>(argv[1], false, 512);
    if (!disk->Open() || !disk->EnableWriting())
        return 2;
    auto container = std::make_shared<Container>(disk, 512);
    int64_t perWrite = std::atoll(argv[3]) / 512;
    for (int round = 1;; ++round) {
        for (int64_t block = 0; block + perWrite <= disk->PhysBlockCount(); block += perWrite) {
            MemoryBlock data{size_t(perWrite * 512)};
            data.Fill(uint8_t(round * 16 + block % 16));
            if (!container->WriteBlocks(block, data)) {
                std::fprintf(stderr, "write failed: %s\n", disk->LastErrorMsg().c_str());
                return 4;
            }
        }
    }
}

// The fixed-LBA boot loader the build assembles: installed into block 0 of a disk, it starts the
// boot sector of the chosen partition under a PC emulator (which prints a marker on the serial
// port and leaves the emulator through its debug exit port).
#include "DialogAnswers.h"
#include "MapTestSupport.h"

#include "localdisk/LocalFile.h"
#include "model/Container.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace MapTestSupport;
using TestSupport::TempDir;

constexpr const char* kMarkerSector = R"(bits 16
org 0x7C00
        mov dx, 0x3F8
        mov si, text
next:   mov al, [cs:si]
        test al, al
        jz done
        out dx, al
        inc si
        jmp next
done:   mov al, 0
        out 0xF4, al
        cli
        hlt
text:   db 'BOOTED PARTITION ', 0x30 + NUMBER, 10, 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
)";

TEST(FixedBootLoader, TheBuiltImageCarriesItsMarkerAndFitsTheBootCode)
{
    std::string image = TestSupport::ReadFile(DRAVIK_BOOTFIXED0);
    ASSERT_EQ(image.size(), DiskPartitions::kBootCodeBytes) << DRAVIK_BOOTFIXED0;
    EXPECT_EQ(image.substr(2, 4), "LBA:");
    EXPECT_EQ(image.substr(6, 4), std::string(4, '\0'));
    // The code leaves the disk signature's place empty: the installer keeps what the disk has there.
    EXPECT_EQ(image.substr(DiskPartitions::kLoaderCodeBytes), std::string(6, '\0'));
}

TEST(FixedBootLoader, StartsTheChosenPartitionUnderAnEmulator)
{
    REQUIRE_TOOLS("qemu-system-i386", "nasm", "sfdisk", "timeout");
    TempDir desktop;
    TempDir tmp;
    Seams::SetDesktopFolder(desktop.Path().string());
    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    TestSupport::AnswerDialogsFrom(shown, answers);

    std::string image = MakeBlankImage(tmp, "boot.img", 8 << 20).string();
    TestSupport::WriteFile(tmp / "layout", "label: dos\nstart=2048, size=4096, type=83, bootable\nstart=6144, size=8192, type=c\n");
    ASSERT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, tmp / "layout"), 0);
    // Each partition's boot sector names its partition.
    for (int number : {1, 2}) {
        std::string asmFile = (tmp / ("marker" + std::to_string(number) + ".asm")).string();
        TestSupport::WriteFile(asmFile, "%define NUMBER " + std::to_string(number) + "\n" + kMarkerSector);
        std::string binary = asmFile + ".bin";
        std::string out;
        ASSERT_EQ(RunTool({"nasm", "-f", "bin", "-o", binary, asmFile}, &out), 0) << out;
        std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(number == 1 ? 2048 * 512 : 6144 * 512);
        std::string sector = TestSupport::ReadFile(binary);
        disk.write(sector.data(), std::streamsize(sector.size()));
    }

    auto file = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(file->Open());
    DiskPartitions map(std::make_shared<Container>(file, 512));
    ASSERT_TRUE(map.Read());
    ASSERT_TRUE(map.InstallFixedLoader(1, TestSupport::ReadFile(DRAVIK_BOOTFIXED0))) << map.WriteError();
    file->Close();

    std::string serial = (tmp / "serial.txt").string();
    std::string out;
    RunTool({"timeout", "30", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "16", "-drive",
             "file=" + image + ",format=raw", "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
            &out);
    // The loader ignores the active first partition and starts the second, as installed.
    EXPECT_EQ(TestSupport::ReadFile(serial), "BOOTED PARTITION 2\n") << out;
}

} // namespace

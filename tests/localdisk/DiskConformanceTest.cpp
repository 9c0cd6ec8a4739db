// The disk interface's suite on disk-image files, in-memory disks and raw devices (loop devices,
// root only).
#include "DiskConformance.h"
#include "LoopDevice.h"
#include "TestSupport.h"
#include "framework/Seams.h"
#include "localdisk/BlockMemory.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"

namespace {

std::shared_ptr<DiskAccessor> ImageFile(const std::string& bytes, int32_t blockSize)
{
    static TestSupport::TempDir dir;
    static int count = 0;
    Seams::SetDesktopFolder(dir.Path().string());
    std::filesystem::path path = dir / ("image" + std::to_string(++count) + ".img");
    TestSupport::WriteFile(path, bytes);
    auto disk = std::make_shared<LocalFile>(path, false, blockSize);
    return disk->Open() ? disk : nullptr;
}

std::shared_ptr<DiskAccessor> Memory(const std::string& bytes, int32_t blockSize)
{
    return std::make_shared<BlockMemory>("Journal", "Block 1", std::make_shared<MemoryBlock>(bytes.data(), bytes.size()),
                                         blockSize);
}

// The disk interface's suite on a raw device: LocalDevice over a loop device of an image holding
// the bytes, with the block size as its sector size. The loop device and its image go with the disk.
std::shared_ptr<DiskAccessor> LoopDisk(const std::string& bytes, int32_t blockSize)
{
    struct Held {
        TestSupport::TempDir dir;
        std::unique_ptr<TestSupport::LoopDevice> loop;
        std::shared_ptr<LocalDevice> device;
        ~Held()
        {
            if (device)
                device->Close();
        }
    };
    auto held = std::make_shared<Held>();
    TestSupport::WriteFile(held->dir / "disk.img", bytes);
    held->loop = std::make_unique<TestSupport::LoopDevice>(held->dir / "disk.img", false, blockSize);
    EXPECT_FALSE(held->loop->Node().empty()) << "no loop device over the image here: " << held->loop->Why();
    if (held->loop->Node().empty())
        return nullptr;
    // Discovery and journals stay inside the test's own folders.
    Seams::SetSysfsRoot(held->dir.Path().string());
    Seams::SetDesktopFolder(held->dir.Path().string());
    held->device = std::make_shared<LocalDevice>(held->loop->Name());
    EXPECT_TRUE(held->device->Open()) << held->device->LastErrorMsg();
    return std::shared_ptr<DiskAccessor>(held, held->device.get());
}

} // namespace

INSTANTIATE_TEST_SUITE_P(LocalDisks, DiskConformance,
                         ::testing::Values(DiskMaker{"ImageFile", ImageFile, true, {}}, DiskMaker{"InMemory", Memory, false, {}},
                                           DiskMaker{"RawDevice", LoopDisk, true, TestSupport::LoopDevice::Unavailable}),
                         DiskMakerName);

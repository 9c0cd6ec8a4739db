// The disk interface's suite on disk-image files and in-memory disks.
#include "DiskConformance.h"
#include "TestSupport.h"
#include "framework/Seams.h"
#include "localdisk/BlockMemory.h"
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

} // namespace

INSTANTIATE_TEST_SUITE_P(LocalDisks, DiskConformance,
                         ::testing::Values(DiskMaker{"ImageFile", ImageFile, true}, DiskMaker{"InMemory", Memory, false}),
                         DiskMakerName);

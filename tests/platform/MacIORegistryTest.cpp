/*
 * Checks how disk names are read from a sysfs tree and how registry nodes are searched. The
 * fixture redirects the sysfs root, the clock and the log through Seams and discards the cached
 * disk properties, so the first lookup of each test builds the cache from the fake tree. After
 * that, whether a newly added disk is found depends on the clock, which limits re-reads. The node
 * search test builds its own tree in memory.
 */
#include "platform/IORegistryKit.h"
#include "platform/MacIORegistry.h"

#include "framework/Seams.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A sysfs tree in a temporary folder, with a clock the test moves by hand.
class DiskNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetSysfsRoot(dir.Path().string());
        Seams::SetClock([this] { return now; });
        Seams::SetLogSink([this](Seams::LogLevel, const std::string& text) { log.push_back(text); });
        // The cache outlives a single test, so it is dropped once the root points to the new
        // folder; otherwise lookups could still answer with an earlier test's disks.
        MacIORegistry::DiscardCachedDiskProperties();
        AddDisk("sda", {{"vendor", "ATA     \n"}, {"model", "Samsung SSD 860 EVO 500GB  \n"}, {"serial", "  S3Z1NB0K123456X\n"}});
        AddDisk("nvme0n1", {{"model", "WDC WDS100T2B0C-00PXH0                  \n"}, {"wwid", "eui.e8238fa6bf530001\n"}});
        AddDisk("sdc", {{"vendor", "SanDisk \n"}, {"model", "Cruzer Blade\x01\n"}});
    }
    void TearDown() override { MacIORegistry::DiscardCachedDiskProperties(); }

    void AddDisk(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes)
    {
        fs::create_directories(dir / "block" / name / "device");
        for (auto& [attribute, text] : attributes)
            TestSupport::WriteFile(dir / "block" / name / "device" / attribute, text);
    }
    std::pair<std::string, std::string> Names(const std::string& disk)
    {
        // GetDiskProperties gets these texts to overwrite, so "(none)" coming back means that it
        // left that one alone.
        std::string product = "(none)", serial = "(none)";
        MacIORegistry::GetDiskProperties(disk, product, serial);
        return {product, serial};
    }

    TestSupport::TempDir dir;
    int64_t now = 1000000000000; // far beyond any earlier re-read of this process
    std::vector<std::string> log;
};

using Pair = std::pair<std::string, std::string>;

} // namespace

TEST_F(DiskNames, ProductAndSerialFromSysfsTrimmed)
{
    EXPECT_EQ(Names("sda"), Pair("Samsung SSD 860 EVO 500GB", "S3Z1NB0K123456X"));
    // The disk name is matched without regard to case, and the wwid serves as the serial when
    // there is no serial attribute.
    EXPECT_EQ(Names("NVME0N1"), Pair("WDC WDS100T2B0C-00PXH0", "eui.e8238fa6bf530001"));
    EXPECT_EQ(Names("sdc"), Pair("SanDisk Cruzer Blade", "(none)")); // no serial: the caller's text stays
    EXPECT_TRUE(log.empty());                                          // the first build logs nothing
}

TEST_F(DiskNames, AMissingDiskIsReReadAtMostOnceASecond)
{
    EXPECT_EQ(Names("sda").first, "Samsung SSD 860 EVO 500GB");
    AddDisk("sdb", {{"model", "Late Disk"}});
    EXPECT_EQ(Names("sdb").first, "Late Disk"); // a re-read: the last one was long ago
    EXPECT_EQ(log, std::vector<std::string>{"re-reading ioregistry"});

    AddDisk("sdd", {{"model", "Later Disk"}});
    // The clock counts microseconds: 900000 is 0.9 seconds after the re-read, and the further
    // 200000 bring it to 1.1 seconds, past the limit.
    now += 900000;
    EXPECT_EQ(Names("sdd").first, "(none)"); // within a second of the last re-read
    EXPECT_EQ(log.size(), 1u);
    now += 200000;
    EXPECT_EQ(Names("sdd").first, "Later Disk");
    EXPECT_EQ(log.size(), 2u);

    fs::remove_all(dir / "block" / "sdd");
    MacIORegistry::DiscardCachedDiskProperties();
    EXPECT_EQ(Names("sdd").first, "(none)"); // rebuilt at once, whatever the time, without a log line
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(DiskNames, FirmwareTextsAreBoundedAndMadeSafe)
{
    AddDisk("sde", {{"model", std::string("Bad\xff\xfe Disk\t\r") + std::string(1000, 'x')}});
    std::string product = Names("sde").first;
    EXPECT_LE(product.size(), 256u + 4);
    // Each of the two invalid bytes becomes its own replacement character, three bytes long in
    // UTF-8.
    EXPECT_EQ(product.rfind("Bad\xEF\xBF\xBD\xEF\xBF\xBD Disk", 0), 0u) << product;
    EXPECT_EQ(product.find_first_of("\t\r\n"), std::string::npos);
}

TEST(MacIORegistry, SearchStopsAtTheFirstDriverOfANode)
{
    IORegistryNode root("IORegistryEntry");
    IORegistryNode& device = root.AddChild("IOBlockStorageDevice");
    // The first device has two drivers but yields just the first. The second has its driver one
    // level deeper and in another case, and it is still found, which makes two in all.
    device.AddChild("IOBlockStorageDriver").AddChild("IOMedia");
    device.AddChild("IOBlockStorageDriver");
    IORegistryNode& other = root.AddChild("IOBlockStorageDevice");
    other.AddChild("Bus").AddChild("iobLockStorageDRIVER");
    std::vector<const IORegistryNode*> found, parents;
    MacIORegistry::FindClassInIORegistry("IOBlockStorageDriver", root, found, parents);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], &device.Node(0));
    EXPECT_EQ(parents[0], &device);
    // Entries of parents match those of found by index and hold the direct parent, here the Bus
    // node and not the device.
    EXPECT_EQ(parents[1], &other.Node(0));

    device.AddData("bsd name", std::string("first"));
    // The two keys differ only in case, so both match the lookup; the one added first wins.
    device.AddData("BSD Name", std::string("second"));
    auto* value = MacIORegistry::FindDataInIORegistryNode("BSD NAME", device);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::get<std::string>(*value), "first");
    EXPECT_EQ(MacIORegistry::FindDataInIORegistryNode("Serial", device), nullptr);
}

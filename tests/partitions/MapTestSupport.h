#pragma once
// What the tests of partition maps share: a one-line-per-entry report of a map and the same report
// from sfdisk's view of an image, GUIDs from their text, and a disk in memory on which a test lays
// out its own map.

#include "DiskImages.h"

#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "model/DataCache.h"
#include "model/NotificationHandle.h"
#include "model/NotificationQueue.h"
#include "model/NotificationReceiver.h"
#include "partitions/DiskPartitions.h"
#include "partitions/GUID.h"
#include "partitions/PartitionDesc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace MapTestSupport {

using namespace DiskImages;

// One line per entry: start, block count and type text; the map kind first.
inline std::string Report(const DiskPartitions& map)
{
    std::string s = "kind " + Globals::IntStr(map.partType) + "\n";
    for (const auto& p : map.parts)
        s += Globals::IntStr(p->startBlk) + " " + Globals::IntStr(p->allocatedBlocks) + " " + p->typeStr + "\n";
    return s;
}

// sfdisk's "partitiontable" of the image; empty, with sfdisk's output in failure, when it fails.
inline QJsonObject SfdiskTable(const std::string& image, std::string& failure)
{
    std::string json;
    if (RunTool({"sfdisk", "--json", image}, &json) != 0) {
        failure = "sfdisk failed: " + json;
        return {};
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["partitiontable"].toObject();
}

// The same report from sfdisk's view of the image.
inline std::string SfdiskReport(const std::string& image, int32_t kind, bool gptNames)
{
    std::string failure;
    QJsonObject table = SfdiskTable(image, failure);
    if (!failure.empty())
        return failure;
    std::string s = "kind " + Globals::IntStr(kind) + "\n";
    for (const QJsonValue& v : table["partitions"].toArray()) {
        QJsonObject p = v.toObject();
        std::string type = gptNames ? p["name"].toString().toStdString()
                                    : "$" + p["type"].toString().toUpper().rightJustified(2, '0').toStdString();
        s += Globals::IntStr(int64_t(p["start"].toDouble())) + " " + Globals::IntStr(int64_t(p["size"].toDouble())) + " "
            + type + "\n";
    }
    return s;
}

// sgdisk's verdict: "" when it finds no problems, else its report.
inline std::string SgdiskProblems(const std::string& image)
{
    std::string out;
    int rc = RunTool({"sgdisk", "-v", image}, &out);
    return rc == 0 && out.find("No problems found") != std::string::npos ? "" : out;
}

inline std::string SfdiskProblems(const std::string& image)
{
    std::string out;
    int rc = RunTool({"sfdisk", "--verify", image}, &out);
    return rc == 0 ? "" : out;
}

// start, size, type and name of every entry, as sfdisk reads a GPT.
inline std::string SfdiskGPT(const std::string& image)
{
    std::string failure;
    QJsonObject table = SfdiskTable(image, failure);
    if (!failure.empty())
        return failure;
    std::string s = table["label"].toString().toStdString() + "\n";
    for (const QJsonValue& v : table["partitions"].toArray()) {
        QJsonObject p = v.toObject();
        s += Globals::IntStr(int64_t(p["start"].toDouble())) + " " + Globals::IntStr(int64_t(p["size"].toDouble())) + " "
            + p["type"].toString().toUpper().toStdString() + " " + p["name"].toString().toStdString() + "\n";
    }
    return s;
}

// An 8 MiB image with the GPT sgdisk makes from its arguments.
inline std::string SgdiskImage(const TestSupport::TempDir& dir, const std::string& name, const std::vector<std::string>& args)
{
    std::string image = MakeBlankImage(dir, name, 8 << 20).string();
    std::vector<std::string> argv{"sgdisk", "-o"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(image);
    std::string out;
    EXPECT_EQ(RunTool(argv, &out), 0) << out;
    return image;
}

inline GUID GuidFromText(const std::string& text)
{
    std::string h;
    for (char c : text)
        if (c != '-')
            h += c;
    auto part = [&](size_t at, size_t n) { return std::stoull(h.substr(at, n), nullptr, 16); };
    return GUID(uint32_t(part(0, 8)), uint16_t(part(8, 4)), uint16_t(part(12, 4)), part(16, 16));
}

// A disk in memory on which a test lays out its own map.
struct SyntheticDisk {
    explicit SyntheticDisk(int64_t blocks, int32_t blockSize = 512)
        : bytes(std::make_shared<MemoryBlock>(size_t(blocks * blockSize)))
        , bs(blockSize)
    {
    }

    void SetMBR(int slot, uint8_t status, uint8_t type, uint32_t first, uint32_t count)
    {
        DiskPartitions::MBR_Entry{status, type, first, count}.Write(*bytes, slot);
        bytes->SetUInt8(510, 0x55);
        bytes->SetUInt8(511, 0xAA);
    }

    // A protective MBR, a GPT header at block 1 and its entries from block 2, and the backup
    // copy at the disk's end (header in the last block, its entries just before it).
    void SetGPT(const std::vector<DiskPartitions::GPT_Entry>& entries, uint32_t entrySize = 128, uint32_t count = 128,
                bool correctChecksums = true)
    {
        const uint64_t blocks = bytes->Size() / size_t(bs);
        SetMBR(0, 0, 0xEE, 1, uint32_t(blocks - 1));
        MemoryBlock array(size_t(std::min<uint64_t>(uint64_t(count) * entrySize, 64 * 1024)));
        for (size_t i = 0; i < entries.size(); ++i)
            array.SetStringValue(i * entrySize, entries[i].StringValue(true).substr(0, entrySize));
        const uint64_t arrayBlocks = (array.Size() + size_t(bs) - 1) / size_t(bs);
        DiskPartitions::GPT_Header h;
        h.signature = "EFI PART";
        h.revision = 0x00010000;
        h.headerSize = 92;
        h.numberOfPartitionEntries = count;
        h.sizeOfPartitionEntry = entrySize;
        h.firstUsableLBA = 2 + arrayBlocks;
        h.lastUsableLBA = blocks - 2 - arrayBlocks;
        h.diskGUID = GUID::NewRandom().Bytes();
        h.partitionEntryArrayCRC32 = Globals::CRC32(array.ToString()) + (correctChecksums ? 0 : 1);
        const std::string arrayBytes = array.ToString();
        for (bool primary : {true, false}) {
            h.myLBA = primary ? 1 : blocks - 1;
            h.alternateLBA = primary ? blocks - 1 : 1;
            h.partitionEntryLBA = primary ? 2 : blocks - 1 - arrayBlocks;
            h.headerCRC32 = h.ComputedCRC32() + (correctChecksums ? 0 : 1);
            bytes->SetStringValue(size_t(h.myLBA) * size_t(bs), h.StringValue(true));
            const size_t at = size_t(h.partitionEntryLBA) * size_t(bs);
            bytes->SetStringValue(at, arrayBytes.substr(0, bytes->Size() - std::min(at, bytes->Size())));
        }
    }

    static DiskPartitions::GPT_Entry Entry(uint64_t first, uint64_t last, const std::string& asciiName)
    {
        DiskPartitions::GPT_Entry e;
        e.typeGUID = GUID(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull).Bytes();
        e.uniqueGUID = GUID::NewRandom().Bytes();
        e.startingLBA = first;
        e.endingLBA = last;
        std::string utf16;
        for (char c : asciiName)
            utf16 += std::string{c, '\0'};
        e.setName(utf16);
        return e;
    }

    std::shared_ptr<Container> Open() const { return MemoryDisk(bytes, bs); }

    std::shared_ptr<MemoryBlock> bytes;
    int32_t bs;
};

// Forces the interleavings a loaded machine makes only now and then: at every change notice (every
// write of every disk, and enabling writing) and at every turn a cooperative thread gets (every
// yield of the main context), act runs, as whatever reacts to changes or runs beside a command
// would: reading the map again, refreshing a list, running an event pass.
class MeddlingEverywhere : public NotificationReceiver {
public:
    explicit MeddlingEverywhere(std::function<void()> act)
        : mAct(std::move(act))
        , mSub(DataCache::ChunkChanged()->AddListener(*this, 0, "meddling"))
        , mThread([this] {
            for (;;) {
                ++turns;
                mAct();
                Thread::YieldNow();
            }
        })
    {
        mThread.Run();
    }
    ~MeddlingEverywhere() override { mSub.ReleaseNow(); }

    void Notify(int32_t, const std::any&) override
    {
        ++notices;
        mAct();
    }

    int notices = 0;
    int turns = 0;

private:
    std::function<void()> mAct;
    NotificationHandle mSub;
    Thread mThread;
};

} // namespace MapTestSupport

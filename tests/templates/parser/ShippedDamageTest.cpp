// The shipped templates file on damaged disks and blocks: hostile counts and offsets of partition
// maps end in ranges clamped to the disk, and no block, however hostile, breaks a decoding.

#include "ShippedTemplates.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/TemplateConstants.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using Shipped::Range;

namespace {

constexpr int64_t kSectors = 20000;

std::shared_ptr<MemoryBlock> Blank()
{
    return std::make_shared<MemoryBlock>(size_t(kSectors) * 512);
}

void MbrEntry(MemoryBlock& disk, int64_t sector, int slot, uint8_t type, uint32_t start, uint32_t count)
{
    size_t at = size_t(sector) * 512 + 446 + 16 * size_t(slot);
    disk.SetUInt8(at + 4, type);
    disk.SetUInt32(at + 8, start);
    disk.SetUInt32(at + 12, count);
    disk.SetUInt16(size_t(sector) * 512 + 510, 0xAA55);
}

// A GPT header at the sector, with the header size and revision the map reader takes (its CRCs
// are checked by neither reading: a header that fails them is still read).
void GptHeader(MemoryBlock& disk, uint64_t entriesLBA, uint32_t count, uint32_t entrySize, int64_t sector = 1)
{
    MbrEntry(disk, 0, 0, 0xEE, 1, uint32_t(kSectors - 1));
    const size_t at = size_t(sector) * 512;
    disk.SetStringValue(at, "EFI PART");
    disk.SetUInt32(at + 8, 0x00010000);
    disk.SetUInt32(at + 12, 92);
    disk.SetUInt64(at + 24, uint64_t(sector));
    disk.SetUInt64(at + 72, entriesLBA);
    disk.SetUInt32(at + 80, count);
    disk.SetUInt32(at + 84, entrySize);
}

void GptEntry(MemoryBlock& disk, int64_t byte, uint64_t first, uint64_t last)
{
    disk.SetUInt32(size_t(byte), 0x0FC63DAF); // any type that is not all zero
    disk.SetUInt64(size_t(byte) + 32, first);
    disk.SetUInt64(size_t(byte) + 40, last);
}

std::vector<Range> Partitions(const Templates::ViewContextList& all)
{
    std::vector<Range> ranges;
    for (const auto& c : all)
        if (c->ParentContext())
            ranges.push_back(Shipped::DiskRange(*c));
    return ranges;
}

std::vector<Range> PartitionsOf(const std::shared_ptr<MemoryBlock>& bytes)
{
    return Partitions(Templates::FindAllViewContexts(DiskImages::MemoryDisk(bytes)));
}

// The partitions the partition map's own reading lists, with the problems it found.
std::vector<Range> ReaderPartitionsOf(const std::shared_ptr<MemoryBlock>& bytes, std::string* problems = nullptr)
{
    DiskPartitions map(DiskImages::MemoryDisk(bytes));
    std::vector<Range> ranges;
    if (map.Read())
        for (const auto& p : map.parts)
            ranges.push_back({p->startBlk, p->allocatedBlocks});
    if (problems)
        for (const std::string& problem : map.Problems())
            *problems += problem + "\n";
    return ranges;
}

// An extended partition at block 2048 whose two records (at 2048 and 3048) hold a logical
// partition each; the second record links to lastLink (relative to the extended partition).
std::shared_ptr<MemoryBlock> TwoRecordChain(uint32_t lastLink)
{
    auto disk = Blank();
    MbrEntry(*disk, 0, 0, 0x05, 2048, 10000);
    MbrEntry(*disk, 2048, 0, 0x83, 63, 100);
    MbrEntry(*disk, 2048, 1, 0x05, 1000, 2000);
    MbrEntry(*disk, 3048, 0, 0x83, 63, 200);
    MbrEntry(*disk, 3048, 1, 0x05, lastLink, 2000);
    return disk;
}

} // namespace

TEST(ShippedDamage, ExtendedBootRecordChainThatLoopsListsEachLogicalOnce)
{
    ASSERT_SHIPPED_LOADS();
    auto disk = TwoRecordChain(1000); // the second record points back at itself
    auto contexts = Templates::FindAllViewContexts(DiskImages::MemoryDisk(disk));
    EXPECT_EQ(Partitions(contexts), (std::vector<Range>{{2048, 10000}, {2111, 100}, {3111, 200}}));
    // the walk stopped at the record seen before: the extended context holds two partitions
    ASSERT_EQ(contexts.size(), 4u);
    EXPECT_EQ(contexts[1]->Props().count("pt1.kind"), 1u);
    EXPECT_EQ(contexts[1]->Props().count("pt2.kind"), 0u);
}

TEST(ShippedDamage, MbrRangesAreClampedToTheDisk)
{
    ASSERT_SHIPPED_LOADS();
    auto disk = Blank();
    MbrEntry(*disk, 0, 0, 0x83, 2048, 0xFFFFFFFF);     // runs past the end: clamped
    MbrEntry(*disk, 0, 1, 0x83, 0xFFFFFF00, 100);      // starts past the end: left out
    MbrEntry(*disk, 0, 2, 0x83, 4096, 0);              // empty: left out
    MbrEntry(*disk, 0, 3, 0x05, uint32_t(kSectors), 8); // an extended partition past the end
    EXPECT_EQ(PartitionsOf(disk), (std::vector<Range>{{2048, kSectors - 2048}}));
}

// A link of relative block 0 leads back to the first record: the templates stop there as the map
// reader does, which names the loop.
TEST(ShippedDamage, ExtendedBootRecordLinkBackToTheFirstRecordIsALoopBothReadingsStopAt)
{
    ASSERT_SHIPPED_LOADS();
    auto disk = TwoRecordChain(0);
    const std::vector<Range> expected{{2048, 10000}, {2111, 100}, {3111, 200}};
    EXPECT_EQ(PartitionsOf(disk), expected);
    std::string problems;
    EXPECT_EQ(ReaderPartitionsOf(disk, &problems), expected);
    EXPECT_NE(problems.find("the chain of extended boot records loops back to block 2048"), std::string::npos)
        << problems;

    // A link without sectors is an empty one: the chain ends there, in both readings, silently.
    MbrEntry(*disk, 3048, 1, 0x05, 4000, 0);
    MbrEntry(*disk, 6048, 0, 0x83, 63, 300);
    EXPECT_EQ(PartitionsOf(disk), expected);
    problems.clear();
    EXPECT_EQ(ReaderPartitionsOf(disk, &problems), expected);
    EXPECT_EQ(problems, "");
}

// The templates list a GPT's partitions exactly when the partition map's reading does: the same
// bounds on the header, the entry size, the entry count and where the array lies.
TEST(ShippedDamage, GptCountsAndRangesFromTheHeaderAreBoundedAsTheMapReaderBoundsThem)
{
    ASSERT_SHIPPED_LOADS();
    const std::vector<Range> four{{100, 10}, {200, 10}, {300, 10}, {400, 10}};
    struct Case {
        const char* what;
        uint64_t entriesLBA;
        uint32_t count;
        uint32_t entrySize;
        std::vector<Range> expected;
        std::function<void(MemoryBlock&)> damage = nullptr;
    };
    const Case cases[] = {
        {"an intact header", 2, 4, 128, four},
        {"entries of 200 bytes, a multiple of 8", 2, 4, 200, four},
        {"entry count 0xFFFFFFFF", 2, 0xFFFFFFFF, 128, {}},
        {"entry count beyond the array, array at the disk's end", uint64_t(kSectors - 1), 0xFFFFFFFF, 128, {}},
        {"an array of 4 MiB and one entry more", 2, 32769, 128, {}},
        {"an array that runs past the disk's end", uint64_t(kSectors - 1), 128, 128, {}},
        {"entry size too small", 2, 4, 64, {}},
        {"entry size not a multiple of 8", 2, 4, 132, {}},
        {"entry size far too large", 2, 4, 0x80000000, {}},
        {"entries at the header", 1, 4, 128, {}},
        {"entries past the end", uint64_t(kSectors), 4, 128, {}},
        {"entries at a wrapped-around block", 0xFFFFFFFFFFFFFF00ull, 4, 128, {}},
        {"a header of another size", 2, 4, 128, {}, [](MemoryBlock& d) { d.SetUInt32(512 + 12, 128); }},
        {"a header of another revision", 2, 4, 128, {}, [](MemoryBlock& d) { d.SetUInt32(512 + 8, 0x00020000); }},
        {"a damaged primary header and a usable backup in the last block", 2, 0xFFFFFFFF, 128, four,
         [](MemoryBlock& d) { GptHeader(d, 2, 4, 128, kSectors - 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = Blank();
        GptHeader(*disk, c.entriesLBA, c.count, c.entrySize);
        if (c.damage)
            c.damage(*disk);
        // The entries at block 2, and in the last block where the header puts them there.
        std::vector<int64_t> arrays{2};
        if (c.entriesLBA == uint64_t(kSectors - 1))
            arrays.push_back(kSectors - 1);
        for (int64_t lba : arrays)
            for (int i = 0; i < 4; ++i)
                GptEntry(*disk, lba * 512 + i * int64_t(c.entrySize % 4096), 100 + 100 * uint64_t(i),
                         109 + 100 * uint64_t(i));
        EXPECT_EQ(PartitionsOf(disk), c.expected);
        EXPECT_EQ(ReaderPartitionsOf(disk), c.expected);
    }
    auto disk = Blank();
    GptHeader(*disk, 2, 128, 128);
    GptEntry(*disk, 1024, 100, 0xFFFFFFFFFFFFull);       // past the end: clamped
    GptEntry(*disk, 1024 + 128, 0xFFFFFFFFFFull, 0xFFFFFFFFFFFFull); // starts past the end
    GptEntry(*disk, 1024 + 256, 500, 400);                // ends before it starts
    GptEntry(*disk, 1024 + 384, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull); // negative as 64-bit
    EXPECT_EQ(PartitionsOf(disk), (std::vector<Range>{{100, kSectors - 100}}));
}

namespace {

// Walks everything the template view would show of a block: every element's and item's text and
// info and every summary. Script errors of a summary are what the view shows as an error row.
struct Walker {
    size_t texts = 0;
    size_t errors = 0;

    void Summary(const std::shared_ptr<Templates::StrValProvider>& expr, const Templates::DataView* at)
    {
        if (!expr)
            return;
        try {
            texts += expr->StrVal(at).size();
        } catch (const VxScriptException&) {
            ++errors;
        }
    }

    void Struct(Templates::StructWrapper* s, const Templates::DataViewPtr& at)
    {
        Summary(s->SummaryExpr(), at.get());
        Templates::DataViewPtr cur = at;
        for (const Templates::BaseElemPtr& e : s->elems()) {
            if (!cur)
                return;
            int32_t size = e->TotalSize(cur.get());
            Elem(e.get(), cur);
            cur = size >= 0 ? cur->Advance(size) : nullptr;
        }
    }

    // An element's value as the view shows it: none when its size is not known or runs past the
    // block, "(data overflow)" when its text cannot be made.
    void Value(Templates::BaseElem* e, const Templates::DataView* at, int64_t size, bool item)
    {
        if (size <= 0 || at->Offset(Templates::LevelBlock) + size > at->TotalSize())
            return;
        try {
            texts += e->Text(at, item).size();
        } catch (const RuntimeException&) {
            ++errors;
        }
    }

    void Elem(Templates::BaseElem* e, const Templates::DataViewPtr& at)
    {
        Value(e, at.get(), e->TotalSize(at.get()), false);
        texts += e->Info(at.get(), false).size();
        Summary(e->SummaryExpr(), at.get());
        if (auto* repeat = dynamic_cast<Templates::RepeatElem*>(e)) {
            Templates::DataViewPtr cur = at;
            Templates::BaseElemPtr child;
            for (int32_t i = 0; cur && repeat->GetElem(cur.get(), child); ++i) {
                cur->SetElemIndex(i);
                int64_t size = repeat->IntVal(cur.get());
                Elem(child.get(), cur);
                cur = size > 0 ? cur->Advance(size) : nullptr;
            }
            return;
        }
        if (auto* select = dynamic_cast<Templates::SwitchElem*>(e)) {
            Templates::BaseElemPtr chosen;
            if (select->GetElem(at.get(), chosen))
                Elem(chosen.get(), at);
            return;
        }
        auto* sub = dynamic_cast<Templates::StructElem*>(e);
        if (!e->IsArray()) {
            if (sub && sub->SubStruct())
                Struct(sub->SubStruct().get(), at->EnterStruct(sub->SubStruct().get(), sub->MaxSize(at.get())));
            return;
        }
        Templates::DataViewPtr item = at;
        int32_t count = e->ArrayCount(at.get());
        for (int32_t i = 0; i < count && item; ++i) {
            item->SetElemIndex(i);
            Value(e, item.get(), e->ElemSize(item.get()), true);
            if (sub && sub->SubStruct())
                Struct(sub->SubStruct().get(), item->EnterStruct(sub->SubStruct().get(), 0));
            int32_t size = e->ElemSize(item.get());
            item = size > 0 ? item->Advance(size) : nullptr;
        }
    }
};

} // namespace

TEST(ShippedDamage, HostileBlocksDecodeThroughEveryTemplateWithoutBreakingIt)
{
    ASSERT_SHIPPED_LOADS();
    // Every template laid over blocks whose counts, offsets and sizes are hostile (random bytes
    // and all ones), whether its rules match them or not.
    std::mt19937 random(7);
    auto bytes = Blank();
    for (size_t i = 0; i < bytes->Size(); ++i)
        bytes->SetUInt8(i, uint8_t(random()));
    for (size_t i = 0; i < 512 * 8; ++i)
        bytes->SetUInt8(512 * 100 + i, 0xFF);
    auto disk = DiskImages::MemoryDisk(bytes);
    auto view = Shipped::PlainView(disk);
    Walker walker;
    for (const auto& entry : Templates::Tmpls().Entries()) {
        const std::shared_ptr<Templates::Template>& tmpl = entry.value;
        SCOPED_TRACE(tmpl->id);
        for (int64_t block : {int64_t(0), int64_t(1), int64_t(2), int64_t(64), int64_t(100), int64_t(1024), kSectors - 1}) {
            auto data = disk->ReadBlockAt(block);
            ASSERT_NE(data, nullptr);
            auto root = tmpl->TheStruct();
            auto cursor = Templates::DataView::New(view, data, tmpl, 0)->EnterStruct(root.get(), 0);
            EXPECT_NO_THROW(walker.Struct(root.get(), cursor));
            EXPECT_NO_THROW(tmpl->Matches(view, data, 0));
        }
    }
    EXPECT_GT(walker.texts, 0u);
    // and the disk's contexts are found without an error leaving the rules
    EXPECT_NO_THROW(Templates::FindAllViewContexts(disk));
}

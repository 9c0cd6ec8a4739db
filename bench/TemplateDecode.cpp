// Decoding one 4096-byte block through its structure the way the template view walks it: every
// element's and every item's text and info. A GPT entry array (32 entries of 128 bytes with UTF-16
// names) and a FAT directory block (128 entries of 32 bytes, long-name entries chosen by a select
// inside an endless repeat). Reported as the median time per block over repetitions.
#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/BoolValProvider.h"
#include "templates/elements/CStringElem.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/UTFStringElem.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

using namespace Templates;

namespace {

// Builds two template structures and matching data blocks by hand, then walks them over and over.
// The small helpers make the elements, where a count of 0 means a single value without a count
// expression; FixupStructAccess runs on each root once its tree is complete. Decode steps through
// a structure's elements and moves the view along, while DecodeElem collects an element's texts
// and calls Decode again for nested structures. The running total of text lengths gives the work a
// visible result.
BaseElemPtr Int(const std::string& id, const std::string& type, int64_t count = 0)
{
    return std::make_shared<IntElem>(id, "", "", count ? std::make_shared<FixedIntVal>(count) : nullptr,
                                     "format=hex", type, EndiannessLittle);
}

// The length is in 16-bit units, not bytes: 36 units take 72 bytes.
BaseElemPtr Utf16(const std::string& id, int64_t units)
{
    return std::make_shared<UTFStringElem>(id, "", "", std::make_shared<FixedIntVal>(units), "", "utf16le", 0);
}

// The order of the elements is the layout, as no element carries an offset. The list may be empty
// for a structure that must exist before its members, which need it as their parent.
StructWrapperPtr Struct(const std::string& id, std::vector<BaseElemPtr> elems)
{
    auto s = std::make_shared<StructWrapper>(id, id, "");
    for (auto& e : elems)
        s->Add(std::move(e));
    return s;
}

// The structure is cloned, so one definition can be embedded several times, as the short entry is
// for files and directories. Finish it before embedding it.
BaseElemPtr Embed(const StructWrapperPtr& parent, const std::string& id, const StructWrapperPtr& s, int64_t count)
{
    auto e = std::make_shared<StructElem>(id, "", "", count ? std::make_shared<FixedIntVal>(count) : nullptr, "",
                                          parent, nullptr);
    e->SetSubStruct(s->Clone());
    return e;
}

// The attribute byte of a directory entry marks a long-name entry, as a compiled match rule would
// test it.
struct AttrIs : BoolValProvider {
    explicit AttrIs(uint8_t v) : value(v) {}
    bool EvalsTrue(const DataView* view) override
    {
        if (!view || !view->DataDirect())
            throw VxScriptException("no data");
        // Offset 11 counts from the start of the current entry: for the entry at 96 it reads byte
        // 107. The whole byte is compared, not single bits, so 0x21 would match none of the cases.
        return view->DataDirect()->UInt8(size_t(view->Offset(LevelElement) + 11)) == value;
    }
    uint8_t value;
};

// The members add up to the 128 bytes of an entry: two GUIDs of 4 + 2 + 2 + 8 = 16 bytes, three
// 8-byte numbers and 72 bytes of name.
StructWrapperPtr GptEntries()
{
    auto guid = [](const std::string& id) {
        return Struct(id, {Int("data1", "uint32le"), Int("data2", "uint16le"), Int("data3", "uint16le"),
                           Int("data4", "uint8", 8)});
    };
    auto entry = Struct("entry", {});
    entry->Add(Embed(entry, "type", guid("guid"), 0));
    entry->Add(Embed(entry, "unique", guid("guid"), 0));
    entry->Add(Int("first", "uint64le"));
    entry->Add(Int("last", "uint64le"));
    entry->Add(Int("attributes", "uint64le"));
    entry->Add(Utf16("name", 36));
    auto root = Struct("gpt entries", {});
    // Embedded only now that the entry has all its members, because Embed takes a copy.
    root->Add(Embed(root, "entries", entry, 32));
    root->FixupStructAccess(root.get());
    return root;
}

StructWrapperPtr FatDirectory()
{
    auto text = [](const std::string& id, int64_t bytes) {
        return std::make_shared<CStringElem>(id, "", "", std::make_shared<FixedIntVal>(bytes), "");
    };
    // Both layouts are 32 bytes long and have attr at offset 11 (8 + 3 here, 1 + 5 * 2 in the long
    // entry), which is what lets AttrIs test the byte before the kind is known.
    auto shortEntry = Struct("short", {text("name", 8), text("ext", 3), Int("attr", "uint8"), Int("reserved", "uint8"),
                                       Int("ctimeTenth", "uint8"), Int("ctime", "uint16le"), Int("cdate", "uint16le"),
                                       Int("adate", "uint16le"), Int("clusterHi", "uint16le"), Int("mtime", "uint16le"),
                                       Int("mdate", "uint16le"), Int("clusterLo", "uint16le"),
                                       Int("size", "uint32le")});
    auto longEntry = Struct("long", {Int("seq", "uint8"), Utf16("name1", 5), Int("attr", "uint8"), Int("type", "uint8"),
                                     Int("checksum", "uint8"), Utf16("name2", 6), Int("zero", "uint16le"),
                                     Utf16("name3", 2)});
    auto select = std::make_shared<SwitchWrapper>("dirent", "", "");
    // The three values exclude one another, so the order of the cases cannot change which one is
    // chosen.
    select->AddCase(std::make_shared<AttrIs>(0x0F), Embed(nullptr, "lfn", longEntry, 0));
    select->AddCase(std::make_shared<AttrIs>(0x20), Embed(nullptr, "file", shortEntry, 0));
    select->AddCase(std::make_shared<AttrIs>(0x10), Embed(nullptr, "dir", shortEntry, 0));
    auto repeat = std::make_shared<RepeatElem>("entries", "", "", nullptr, RepeatElem::InfiniteLoop());
    repeat->AddElem(std::make_shared<SwitchElem>("entry", "", "", nullptr, "", select->Clone(), nullptr));
    auto root = Struct("directory", {repeat});
    root->FixupStructAccess(root.get());
    return root;
}

std::shared_ptr<DataCache> GptBlock()
{
    MemoryBlock b(4096);
    for (int i = 0; i < 32; ++i) {
        size_t at = size_t(i) * 128;
        b.SetUInt32(at, 0xEBD0A0A2);
        // The ranges follow each other without a gap: entry 0 covers 2048 to 6143, entry 1 starts
        // at 6144.
        b.SetUInt64(at + 32, 2048 + uint64_t(i) * 4096);
        b.SetUInt64(at + 40, 2048 + uint64_t(i) * 4096 + 4095);
        std::string name = "Partition " + std::to_string(i);
        // The names are plain ASCII, so each character widens to one UTF-16 unit. The longest has
        // 12 of the 36 units.
        for (size_t k = 0; k < name.size(); ++k)
            b.SetUInt16(at + 56 + 2 * k, uint16_t(name[k]));
    }
    return DataCache::FromMemoryBlock(b);
}

// Even entries are long-name ones and odd entries short ones, so the switch has to change its
// choice at every step.
std::shared_ptr<DataCache> FatBlock()
{
    MemoryBlock b(4096);
    for (int i = 0; i < 128; ++i) {
        size_t at = size_t(i) * 32;
        if (i % 2 == 0) {
            b.SetUInt8(at, uint8_t(0x41));
            for (size_t k = 0; k < 5; ++k)
                b.SetUInt16(at + 1 + 2 * k, uint16_t('a' + k));
            b.SetUInt8(at + 11, 0x0F);
        } else {
            // Four letters, one digit, three spaces and the extension make exactly 11 bytes,
            // ending just before the attribute. The remainder keeps the number to one digit: entry
            // 127 becomes FILE7.
            b.SetStringValue(at, "FILE" + std::to_string(i % 10) + "   TXT");
            // Odd entries divisible by 3 become directories (3, 9, 15), the others files.
            b.SetUInt8(at + 11, i % 3 ? 0x20 : 0x10);
            b.SetUInt32(at + 28, uint32_t(i) * 1000);
        }
    }
    return DataCache::FromMemoryBlock(b);
}

// Declared ahead because Decode and DecodeElem call each other.
void Decode(StructWrapper* s, const DataViewPtr& at, size_t& chars);

// The text and info of the element as a whole come first, whatever its kind; then a repeat, a
// switch, a single value or an array each goes its own way.
void DecodeElem(BaseElem* e, const DataViewPtr& at, size_t& chars)
{
    chars += e->Text(at.get(), false).size() + e->Info(at.get(), false).size();
    if (auto* repeat = dynamic_cast<RepeatElem*>(e)) {
        DataViewPtr cur = at;
        BaseElemPtr child;
        for (int32_t i = 0; cur && repeat->GetElem(cur.get(), child); ++i) {
            cur->SetElemIndex(i);
            int64_t size = repeat->IntVal(cur.get());
            DecodeElem(child.get(), cur, chars);
            // A size of zero or less ends the loop. An endless repeat would otherwise decode the
            // same place for ever.
            cur = size > 0 ? cur->Advance(size) : nullptr;
        }
        return;
    }
    if (auto* select = dynamic_cast<SwitchElem*>(e)) {
        BaseElemPtr chosen;
        // The chosen element is decoded at the same view, since the switch takes no bytes of its
        // own. Without a matching case only the switch's own text counts.
        if (select->GetElem(at.get(), chosen))
            DecodeElem(chosen.get(), at, chars);
        return;
    }
    auto* sub = dynamic_cast<StructElem*>(e);
    if (!e->IsArray()) {
        if (sub)
            Decode(sub->SubStruct().get(), at->EnterStruct(sub->SubStruct().get(), sub->MaxSize(at.get())), chars);
        return;
    }
    DataViewPtr item = at;
    int32_t count = e->ArrayCount(at.get());
    // Stops before the count is reached if the view can advance no further.
    for (int32_t i = 0; i < count && item; ++i) {
        item->SetElemIndex(i);
        chars += e->Text(item.get(), true).size();
        if (sub)
            Decode(sub->SubStruct().get(), item->EnterStruct(sub->SubStruct().get(), 0), chars);
        item = item->Advance(e->ElemSize(item.get()));
    }
}

void Decode(StructWrapper* s, const DataViewPtr& at, size_t& chars)
{
    DataViewPtr cur = at;
    for (const BaseElemPtr& e : s->elems()) {
        if (!cur)
            return;
        // Measured before the element is decoded, because DecodeElem sets an element index on this
        // same view.
        int32_t size = e->TotalSize(cur.get());
        DecodeElem(e.get(), cur, chars);
        // A negative size ends the structure; a size of zero goes on with the next element at the
        // same place.
        cur = size >= 0 ? cur->Advance(size) : nullptr;
    }
}

// The structure and the block are built once by the caller; only making the view and walking it
// are timed.
void DecodeBlock(benchmark::State& state, const StructWrapperPtr& root, const std::shared_ptr<DataCache>& block)
{
    size_t chars = 0;
    for (auto _ : state) {
        DataViewPtr at = DataView::New(nullptr, block, nullptr, 0)->EnterStruct(root.get(), 0);
        Decode(root.get(), at, chars);
        benchmark::DoNotOptimize(chars);
    }
    // The total runs over all iterations, so the division gives the characters of one block.
    state.counters["texts_bytes_per_block"] = double(chars) / double(state.iterations());
}

void GptEntryArray(benchmark::State& state)
{
    DecodeBlock(state, GptEntries(), GptBlock());
}

void FatDirectoryBlock(benchmark::State& state)
{
    DecodeBlock(state, FatDirectory(), FatBlock());
}

} // namespace

BENCHMARK(GptEntryArray)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(FatDirectoryBlock)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();

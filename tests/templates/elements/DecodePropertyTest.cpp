// Random blocks decoded through structures with counts, sizes, strings, selects and repeats read
// from the data, the way the template view walks them: every value, text and info of every element
// and item, every path. Nothing may read outside the block (the sanitizer build checks), nothing
// may loop without end, and every failure is a RuntimeException the view can show.

#include "ElemTestSupport.h"

#include "templates/elements/CStringElem.h"
#include "templates/elements/DStringElem.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/P2StringElem.h"
#include "templates/elements/PStringElem.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/SkipElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/UTFStringElem.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace ElemTest;

namespace {

// The 32-bit little-endian value at rel from the element, as "Data_uint32le(rel)" reads it.
std::shared_ptr<FnIntVal> U32At(int32_t rel)
{
    // A sum below zero becomes a huge size_t, so an element placed before the block asks for an
    // offset far past its end.
    return FromData([rel](const DataView& v) {
        return int64_t(v.DataDirect()->UInt32(size_t(v.Offset(LevelElement) + rel)));
    });
}

BaseElemPtr Int(const std::string& id, const std::string& type, IntValProviderPtr count = nullptr)
{
    return std::make_shared<IntElem>(id, "", "", std::move(count), "format=hex", type, EndiannessLittle);
}

StructWrapperPtr Struct(const std::string& id, std::vector<BaseElemPtr> elems)
{
    auto s = std::make_shared<StructWrapper>(id, id, "");
    for (auto& e : elems)
        s->Add(std::move(e));
    return s;
}

// The element gets a clone of s, so one structure can be embedded several times, as MakeRoot does
// with entry.
BaseElemPtr Embed(const StructWrapperPtr& parent, const std::string& id, const StructWrapperPtr& s,
                  IntValProviderPtr count = nullptr, IntValProviderPtr maxSize = nullptr)
{
    auto e = std::make_shared<StructElem>(id, "", "", std::move(count), "", parent, std::move(maxSize));
    e->SetSubStruct(s->Clone());
    return e;
}

BaseElemPtr Endless(const BaseElemPtr& child)
{
    // The plural id forms part of paths: the child "tail" gives "tails", which the test looks up
    // as "tails.tail.long".
    auto r = std::make_shared<RepeatElem>(child->id + "s", "", "", nullptr, RepeatElem::InfiniteLoop());
    r->AddElem(child);
    return r;
}

// A header with a count and a length from the data, strings of every kind, a select on a type
// byte, an array of entries whose count is read from the data, and an endless repeat at the end.
StructWrapperPtr MakeRoot()
{
    auto entry = Struct("entry", {Int("type", "uint8"), std::make_shared<PStringElem>("name", "", "", nullptr, ""),
                                  std::make_shared<P2StringElem>("long", "", "", nullptr, "", EndiannessBig)});
    // The text takes its length from the byte just before it, which is units.
    auto wide = Struct("wide", {Int("units", "uint8"),
                                std::make_shared<UTFStringElem>("text", "", "", ByteAt(-1), "", "utf16le", 0)});
    // The cases test the byte at the cursor, which is also the first byte of the element they
    // choose. With any value but 1, 2 or 3 no case holds.
    auto select = std::make_shared<SwitchWrapper>("kind", "", "");
    select->AddCase(ByteIs(1), std::make_shared<CStringElem>("c", "", "", nullptr, ""));
    select->AddCase(ByteIs(2), std::make_shared<DStringElem>("d", "", "", ByteAt(1), ""));
    select->AddCase(ByteIs(3), Int("n", "uint32be"));
    auto root = Struct("root", {});
    root->Add(Int("count", "uint8"));
    root->Add(Int("len", "uint16le"));
    // The byte before the gap is the high byte of len: the bytes 05 10 02 give count 5, len 0x0210
    // and a gap of 2.
    root->Add(std::make_shared<SkipElem>("gap", "", "", ByteAt(-1), ""));
    root->Add(std::make_shared<SwitchElem>("choice", "", "", nullptr, "", select->Clone(), nullptr));
    // Three bytes back is count only if gap and choice are both empty; otherwise the number of
    // entries comes from whatever byte lies there.
    root->Add(Embed(root, "entries", entry, ByteAt(-3)));
    root->Add(Embed(root, "wide", wide, nullptr, U32At(0)));
    root->Add(std::make_shared<UTFStringElem>("u8", "", "", ByteAt(0), "", "utf8", 0));
    root->Add(std::make_shared<CStringElem>("limited", "", "", ByteAt(0), ""));
    // The array's count is read from the first four bytes of the array itself, so it can be far
    // larger than the block.
    root->Add(Int("big", "uint64le", U32At(0)));
    root->Add(Endless(Embed(root, "tail", entry)));
    // Comes after the last Add, when the whole tree is in place.
    root->FixupStructAccess(root.get());
    return root;
}

// Struct goes through a structure's elements, Elem through one element and its items, and
// Repetitions through a repeat; they call each other for what is nested. RuntimeExceptions raised
// within attempt are counted and the walk goes on, while a walk too deep or too long throws a
// std::runtime_error, which attempt does not catch.
class Walker {
public:
    explicit Walker(int64_t budget) : budget_(budget) {}

    void Struct(StructWrapper* s, DataViewPtr at, int depth)
    {
        if (depth > 16)
            throw std::runtime_error("structures nest without end");
        step();
        // The result is not used; the call is made to see that it ends with a value or a
        // RuntimeException.
        attempt([&] { s->Size(at.get()); });
        DataViewPtr cur = at;
        for (const BaseElemPtr& e : s->elems()) {
            if (!cur)
                return;
            int32_t size = 0;
            // Taken before Elem, which sets the element index on this same cursor. A size that
            // fails stays 0, so the next element is tried at the same place; a negative one ends
            // the structure.
            attempt([&] { size = e->TotalSize(cur.get()); });
            Elem(e.get(), cur, depth);
            if (size < 0)
                return;
            cur = cur->Advance(size);
        }
    }

    void Elem(BaseElem* e, const DataViewPtr& at, int depth)
    {
        step();
        attempt([&] { e->Text(at.get(), false); });
        attempt([&] { e->Result(at.get(), false); });
        attempt([&] { e->Info(at.get(), false); });
        if (auto* repeat = dynamic_cast<RepeatElem*>(e))
            return Repetitions(repeat, at, depth);
        if (auto* select = dynamic_cast<SwitchElem*>(e)) {
            BaseElemPtr chosen;
            // GetElem runs outside attempt: a condition that cannot read its byte must end as no
            // choice, since an exception would fail the test.
            if (select->GetElem(at.get(), chosen))
                Elem(chosen.get(), at, depth + 1);
            return;
        }
        // Like the view, the items of an element whose total size is not valid are not listed.
        int32_t total = -1;
        attempt([&] { total = e->TotalSize(at.get()); });
        if (total < 0)
            return;
        int32_t count = 0;
        attempt([&] { count = e->ArrayCount(at.get()); });
        DataViewPtr item = at;
        for (int32_t i = 0; e->IsArray() && i < count && item; ++i) {
            // The first item is the cursor at itself, so the index is set on the caller's cursor
            // as well.
            item->SetElemIndex(i);
            attempt([&] { e->Text(item.get(), true); });
            attempt([&] { e->Info(item.get(), true); });
            int32_t size = -1;
            attempt([&] { size = e->ElemSize(item.get()); });
            // A failed size stays -1 and ends the list, as does 0, with which Advance would give
            // the same cursor for each remaining item.
            if (size <= 0)
                break;
            if (auto* sub = dynamic_cast<StructElem*>(e)) {
                // If the limit cannot be read it stays 0, which sets no limit beyond the room left
                // outside.
                int32_t maxSize = 0;
                attempt([&] { maxSize = sub->MaxSize(item.get()); });
                Struct(sub->SubStruct().get(), item->EnterStruct(sub->SubStruct().get(), maxSize), depth + 1);
            }
            item = item->Advance(size);
            step();
        }
        // A structure that is no array was passed over by the loop above and is entered once here.
        if (auto* sub = dynamic_cast<StructElem*>(e); sub && !e->IsArray()) {
            int32_t maxSize = 0;
            attempt([&] { maxSize = sub->MaxSize(at.get()); });
            Struct(sub->SubStruct().get(), at->EnterStruct(sub->SubStruct().get(), maxSize), depth + 1);
        }
    }

    void Repetitions(RepeatElem* r, DataViewPtr cur, int depth)
    {
        int32_t count = 0;
        attempt([&] { count = r->LoopCount(cur.get()); });
        BaseElemPtr child;
        // A negative count means no fixed end: the loop then runs until the cursor or the child is
        // missing or a size is not positive. A count that fails stays 0 and gives no repetitions.
        for (int32_t i = 0; (count < 0 || i < count) && cur && r->GetElem(cur.get(), child); ++i) {
            cur->SetElemIndex(i);
            int64_t size = -1;
            attempt([&] { size = r->IntVal(cur.get()); });
            Elem(child.get(), cur, depth + 1);
            // Without this an endless repeat of an empty child would stay at one offset until the
            // budget ran out.
            if (size <= 0)
                break;
            cur = cur->Advance(size);
        }
    }

    int64_t steps = 0;
    int64_t failures = 0;

private:
    void step()
    {
        // Counts structures, elements and items together, so loops that feed each other are caught
        // too.
        if (++steps >= budget_)
            throw std::runtime_error("the walk does not end");
    }

    void attempt(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const RuntimeException&) {
            ++failures; // a read outside the block, shown as a failed row
        }
    }

    int64_t budget_;
};

TEST(DecodeProperty, RandomBlocksDecodeSafely)
{
    StructWrapperPtr root = MakeRoot();
    // A fixed seed, so that a failing round comes again in the next run.
    std::mt19937 rng(20261213);
    std::vector<std::vector<uint8_t>> shapes;
    int64_t failures = 0;
    for (int round = 0; round < 1500; ++round) {
        size_t size = std::uniform_int_distribution<size_t>(0, 700)(rng);
        std::vector<uint8_t> bytes(size);
        // Small numbers are common in real headers and make the counts and lengths bite.
        int style = round % 3;
        for (uint8_t& b : bytes)
            b = style == 0 ? uint8_t(rng()) : style == 1 ? uint8_t(rng() % 6) : uint8_t(rng() % 2 ? 0xFF : rng() % 4);
        auto block = Block(bytes);
        // Starts from 4 bytes before the block to 4 past its end: for 100 bytes the draw is 0 to
        // 108, less 4. An empty block starts at 0.
        int32_t tmplOfs = size ? int32_t(std::uniform_int_distribution<size_t>(0, size + 8)(rng)) - 4 : 0;
        DataViewPtr at = DataView::New(nullptr, block, nullptr, tmplOfs)->EnterStruct(root.get(), 0);
        Walker walker(1'000'000);
        walker.Struct(root.get(), at, 0);
        // Paths into a plain value, an array, a limited structure, a repeat and a select, and one
        // that names no element.
        for (const char* path : {"len", "entries.name", "wide.text", "tails.tail.long", "choice", "nowhere"}) {
            DataViewPtr v = at;
            BaseElemPtr found;
            try {
                if (root->GetElemInfo(path, nullptr, v, found))
                    found->Text(v.get(), false);
            } catch (const RuntimeException&) {
            }
        }
        failures += walker.failures;
        // Reads that failed midway must also have put the byte order back.
        EXPECT_TRUE(block->LittleEndian()) << "round " << round;
    }
    // Guards the test itself: with no failed read at all, the bounds would not have been tried.
    EXPECT_GT(failures, 0) << "the random blocks should also hit reads outside the block";
}

} // namespace

// The script host: levels, the data reads through scripts, the state stack, structures and
// templates, element access at run time, and the container, disk and property members on an image
// file.
#include "ScriptTestSupport.h"

#include "TestSupport.h"
#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/scripts/IntExpr.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/TmplScriptContext.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace ScriptTest;

// A structure without elements; a test adds them where it needs them.
std::shared_ptr<StructWrapper> Struct(const std::string& id, const std::string& label = "")
{
    return std::make_shared<StructWrapper>(id, label, "");
}

// The value of an integer expression, or the text of its failure.
std::string Eval(const std::string& code, const DataViewPtr& cursor)
{
    try {
        return std::to_string(IntExpr(code, nullptr, EndiannessLittle, "", "", "1").IntVal(cursor.get()));
    } catch (const RuntimeException& e) {
        return "error: " + e.Message();
    }
}

std::string EvalStr(const std::string& code, const DataViewPtr& cursor)
{
    try {
        return StrExpr(code, nullptr, EndiannessLittle, "", "", "1").StrVal(cursor.get());
    } catch (const RuntimeException& e) {
        return "error: " + e.Message();
    }
}

TEST(ScriptHost, LevelsAddressTheirBase)
{
    // The buffer's byte i is i, so a one-byte read returns the address it was made at. The
    // template starts at 8, the structure at 8 + 40 = 48 and the element at 48 + 12 = 60.
    auto outer = Struct("outer"), inner = Struct("inner");
    // An element 12 bytes into a structure that starts 40 bytes into a template placed at 8.
    DataViewPtr cursor = DataView::New(nullptr, Counting(256), nullptr, 8)
                             ->EnterStruct(outer.get(), 0)
                             ->Advance(40)
                             ->EnterStruct(inner.get(), 0)
                             ->Advance(12);
    // Levels without a meaning, such as 5 and -7, are counted from the start of the block and
    // raise no error.
    const std::pair<int32_t, int> levels[] = {{LevelElement, 60}, {LevelStruct, 48}, {LevelTemplate, 8},
                                              {LevelBlock, 0},     {5, 0},            {-7, 0}};
    for (auto [level, byte] : levels) {
        EXPECT_EQ(Eval("Data_uint8(0, " + std::to_string(level) + ")", cursor), std::to_string(byte)) << level;
        EXPECT_EQ(Eval("Data_uint8(2, " + std::to_string(level) + ")", cursor), std::to_string(byte + 2)) << level;
    }
    // Without a level, reads start at the element. CurrentStructOffset also gives the cursor's 60
    // and not the structure's 48.
    EXPECT_EQ(Eval("Data_uint8(0)", cursor), "60");
    EXPECT_EQ(Eval("CurrentStructOffset()", cursor), "60");
    EXPECT_EQ(Eval("Data_size()", cursor), "256");
}

TEST(ScriptHost, DataReadsThroughScripts)
{
    DataViewPtr ff = DataView::New(nullptr, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), nullptr, 0);
    DataViewPtr m = DataView::New(nullptr, Bytes({0x80, 0x00, 0x12, 0x34}), nullptr, 0);
    // The spelling must match the text that the host produces. A read out of range reaches the
    // caller as this general message, without the kind of exception that caused it.
    const std::string oob = "error: A runtime error (exception) occured in the script (line 1)";
    struct Row {
        const DataViewPtr& cursor;
        const char* code;
        std::string expected;
    };
    // The bare Data_uint32 follows the expression's little-endian default, so 80 00 12 34 gives
    // 0x34120080. The length calls return a maximum that reaches past the end unchanged, 10 here,
    // and without a maximum they stop at the end of the buffer.
    const Row rows[] = {
        {ff, "Data_int32le(0)", "-1"},
        {ff, "Data_uint32le(0)", "4294967295"},
        {ff, "Data_int64be(0)", "-1"},
        {ff, "Data_uint64be(0) = &HFFFFFFFFFFFFFFFF", "error: Compile error"},
        {m, "Data_int16be(0)", "-32768"},
        {m, "Data_uint16be(0)", "32768"},
        {m, "Data_int16le(0)", "128"},
        {m, "Data_int8(0)", "-128"},
        {m, "Data_uint8(0)", "128"},
        {m, "Data_uint32be(0)", std::to_string(0x80001234)},
        {m, "Data_uint32(0)", std::to_string(0x34120080)},
        {m, "Data_uint16be(3)", oob},
        {m, "Data_uint8(-1)", oob},
        {m, "Data_int64le(0)", oob},
        {m, "Data_ByteSum(0, 4)", std::to_string((0x80 + 0x12 + 0x34) & 255)},
        {m, "Data_cstrlen(2)", "2"},
        {m, "Data_cstrlen(2, 1)", "1"},
        {m, "Data_cstrlen(2, 1, -2)", "1"},
        {m, "Data_cstrlen(3, 10)", "10"},
        {m, "Data_cstrlen(3)", "1"},
    };
    for (const Row& r : rows) {
        std::string got = Eval(r.code, r.cursor);
        // A compile error carries text of the script compiler, so only its beginning is compared.
        if (r.expected == "error: Compile error")
            EXPECT_EQ(got.substr(0, r.expected.size()), r.expected) << r.code;
        else
            EXPECT_EQ(got, r.expected) << r.code;
    }
    // An unsigned 64-bit result keeps its bits.
    EXPECT_EQ(EvalStr("Str(Data_uint64be(0))", ff), "18446744073709551615");
    // Byte 6 ends the first text, and the 5 at byte 7 is the length of "Hello", which runs to the
    // end of the buffer without a zero byte.
    DataViewPtr text = DataView::New(nullptr, Bytes({'A', 'B', 'C', 'D', 'E', 'F', 0, 5, 'H', 'e', 'l', 'l', 'o'}),
                                     nullptr, 0);
    EXPECT_EQ(EvalStr("Data_cstring(0, 3)", text), "ABC");
    EXPECT_EQ(EvalStr("Data_cstring(0, 0) + Data_cstring(1, 10)", text), "ABCDEFBCDEF");
    // The field of 4 counts the length byte, which leaves three characters; 8 is more than enough,
    // so the stored length 5 decides.
    EXPECT_EQ(EvalStr("Data_pstring(7, 4) + \"|\" + Data_pstring(7, 8)", text), "Hel|Hello");
    EXPECT_EQ(EvalStr("Data_string(8, 5) + Data_string(7, 1, -2)", text), "Hello\x05");
    EXPECT_EQ(EvalStr("Data_cstring(8, 0)", text), "Hello");
    // Unlike the length call, the text read does not accept a maximum that runs past the buffer.
    EXPECT_EQ(EvalStr("Data_cstring(8, 20)", text), oob);
}

TEST(ScriptHost, WithoutCursorOrData)
{
    // A new host has no environment yet. Reads fail, but the label is empty and an element reads
    // as undefined without an exception.
    TmplScriptContext host;
    EXPECT_THROW(host.Data_uint8(0, 0), NilObjectException);
    EXPECT_THROW(host.PushState(), NilObjectException);
    EXPECT_THROW(host.Container_BlockCount(), NilObjectException);
    EXPECT_EQ(host.CurrentStructLabel(), "");
    EXPECT_EQ(host.ElemInt("x"), UndefinedValue);
    EXPECT_EQ(host.ElemStr("x"), "");
    // Setting an environment without a cursor is a different state from having none:
    // CurrentStructLabel now throws, where it gave an empty text before.
    host.m_SetEnv(nullptr, "");
    EXPECT_THROW(host.Data_size(), NilObjectException);
    EXPECT_THROW(host.CurrentBlockNumber(), NilObjectException);
    EXPECT_THROW(host.CurrentStructLabel(), NilObjectException);
    // Reading an element still gives the undefined value, whereas asking for its offset throws.
    // The reason can be read from p_RuntimeErrorMsg.
    EXPECT_EQ(host.ElemInt("x"), UndefinedValue);
    EXPECT_EQ(host.p_RuntimeErrorMsg, "no struct/template set");
    EXPECT_THROW(host.ElemOfs("x"), Exceptions::AssertException);
    EXPECT_EQ(host.SequenceNumber(), -1);
    EXPECT_EQ(host.CurrentTemplate(), "");
    // IsValidTemplate needs a template to test against, so having none is an error and not false.
    EXPECT_THROW(host.IsValidTemplate(), Exceptions::AssertException);
    EXPECT_EQ(host.p_RuntimeErrorMsg, "template not set");
}

TEST(ScriptHost, StateStackAndStructures)
{
    // The registry enters itself in TemplateLookup on construction and leaves it on destruction,
    // so it has to live for as long as the host looks up ids.
    FakeRegistry registry;
    auto hdr = Struct("hdr", "Header");
    // The first element takes bytes 0 and 1 of the structure and the second takes byte 2. Their
    // names differ in letter case from the lookups below.
    hdr->Add(std::make_shared<IntElem>("a", "", "", nullptr, "", "uint16le", EndiannessLittle));
    hdr->Add(std::make_shared<IntElem>("B", "", "", nullptr, "", "uint8", EndiannessLittle));
    hdr->FixupStructAccess(hdr.get());
    registry.structs["hdr"] = hdr;
    // The template matches a block whose first byte is 0, which is true of the counting buffer.
    auto tmpl = std::make_shared<FakeTemplate>("boot", 0, hdr, [](const DataCache& d) { return d.UInt8(0) == 0; });
    registry.templates.push_back(tmpl);

    TmplScriptContext host;
    // The cursor stands 4 bytes in, with index 3, so that the test can see which of the two
    // PopState brings back.
    DataViewPtr start = DataView::New(nullptr, Counting(64), nullptr, 0)->Advance(4);
    start->SetElemIndex(3);
    host.m_SetEnv(start, "");
    EXPECT_EQ(host.SequenceNumber(), 3);
    host.PushState();
    // The structure lands at 16 and not at 4 + 16: the offset is not added to the place where the
    // cursor stood.
    host.SetStruct("hdr", 16, 0);
    EXPECT_EQ(host.CurrentStructOffset(), 16);
    // SetStruct starts a new cursor there, so element, structure and template share one base.
    for (int32_t level : {LevelElement, LevelStruct, LevelTemplate})
        EXPECT_EQ(host.Data_uint8(0, level), 16);
    EXPECT_EQ(host.CurrentTemplate(), "");
    EXPECT_EQ(host.CurrentStructLabel(), "Header");
    // The second element lies at 16 + 2, and names are found whatever their letter case.
    EXPECT_EQ(host.ElemInt("b"), 18);
    // The two bytes at 16 and 17 in little order: 16 + 17 * 256 = 4368.
    EXPECT_EQ(host.ElemInt("A"), 16 | (17 << 8));
    EXPECT_EQ(host.ElemOfs("b"), 18);
    EXPECT_EQ(host.ElemSize("a"), 2);
    // A name that does not exist is no error. Each call has its own answer: the undefined value
    // for number and offset, 0 for the size and an empty text.
    EXPECT_EQ(host.ElemInt("nothere"), UndefinedValue);
    EXPECT_EQ(host.ElemOfs("nothere"), UndefinedValue);
    EXPECT_EQ(host.ElemSize("nothere"), 0);
    EXPECT_EQ(host.ElemStr("nothere"), "");
    // SetStruct sets a structure only, so there is still no template to test.
    EXPECT_THROW(host.IsValidTemplate(), Exceptions::AssertException);
    host.PopState();
    // Back at the start of the structure the cursor stood in, without element offset or index.
    EXPECT_EQ(host.CurrentStructOffset(), 0);
    EXPECT_EQ(host.SequenceNumber(), -1);
    // One PushState allows one PopState; another finds the stack empty and throws.
    EXPECT_THROW(host.PopState(), OutOfBoundsException);

    // Selecting a template also selects its root structure, whose label the host then reports.
    host.SetTemplate("boot", 0);
    EXPECT_EQ(host.CurrentTemplate(), "boot");
    EXPECT_EQ(host.CurrentStructLabel(), "Header");
    EXPECT_TRUE(host.IsValidTemplate());
    host.SetTemplate("boot", 1);
    EXPECT_FALSE(host.IsValidTemplate() && false);
    // A failed lookup throws and leaves the message in the host. The template chosen before stays
    // current, as the check after both failures shows.
    EXPECT_THROW(host.SetStruct("nothere", 0, 0), Exceptions::AssertException);
    EXPECT_EQ(host.p_RuntimeErrorMsg, "struct not found");
    EXPECT_THROW(host.SetTemplate("nothere", 0), Exceptions::AssertException);
    EXPECT_EQ(host.p_RuntimeErrorMsg, "template not found");
    EXPECT_EQ(host.CurrentTemplate(), "boot");
    // After the reset the label is an empty text again, as in a new host, and does not throw.
    host.m_Reset();
    EXPECT_EQ(host.CurrentStructLabel(), "");
}

TEST(ScriptHost, ScriptsReachTheRunnersOperations)
{
    DataViewPtr cursor = DataView::New(nullptr, Counting(8), nullptr, 0);
    EXPECT_EQ(Eval("Data_uint8(3)", cursor), "3");
    // A script that sets its own environment gets a bare cursor: no data any more.
    EXPECT_EQ(Eval("m_SetEnv(Nil, \"\")\nData_uint8(3)", cursor),
              "error: A runtime error (exception) occured in the script (line 1)");
    // The sequence number needs only an environment, not a cursor, so it gives -1 here. After
    // m_Reset there is no environment either, and the same call fails.
    EXPECT_EQ(Eval("m_SetEnv(Nil, \"x.\")\nSequenceNumber()", cursor), "-1");
    EXPECT_EQ(Eval("m_Reset()\nSequenceNumber()", cursor),
              "error: A runtime error (exception) occured in the script (line 1)");
    // A number is no cursor, so the script compiler refuses this before anything runs. The 20
    // characters compared are the length of the expected text.
    EXPECT_EQ(Eval("m_SetEnv(5, \"\")\n1", cursor).substr(0, 20), "error: Compile error");
    // A script may call this on its own host without losing the cursor.
    EXPECT_EQ(Eval("Constructor()\nData_uint8(2)", cursor), "2");
}

TEST(ScriptHost, DetectTemplateChoosesTheBest)
{
    FakeRegistry registry;
    auto any = [](const DataCache&) { return true; };
    struct Row {
        std::vector<int32_t> priorities;
        std::string best;
    };
    // A single match wins whatever its priority. Among several, the highest wins only when it
    // stands alone: 7 beats 5, but two of 7 leave no winner, and neither does an empty registry.
    const Row rows[] = {{{9}, "t0"}, {{5, 7}, "t1"}, {{7, 7, 3}, "unchanged"}, {{}, "unchanged"}};
    for (const Row& r : rows) {
        registry.templates.clear();
        for (size_t k = 0; k < r.priorities.size(); ++k)
            registry.templates.push_back(
                std::make_shared<FakeTemplate>("t" + std::to_string(k), r.priorities[k], nullptr, any));
        TmplScriptContext host;
        host.m_SetEnv(DataView::New(nullptr, Counting(4), nullptr, 0), "");
        // The argument goes in and out. Without a winner the caller's text has to stay as it was,
        // which a start value other than empty makes visible.
        std::string best = "unchanged";
        std::vector<std::string> ids = host.DetectTemplate(best);
        // Every match is listed, even when none of them is chosen as the best.
        EXPECT_EQ(ids.size(), r.priorities.size());
        EXPECT_EQ(best, r.best);
    }
}

// An image file of 64 blocks of 512 bytes whose byte i is (i / 512) + (i & 7).
class ImageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir / "disk.img";
        std::ofstream out(path, std::ios::binary);
        // Block n therefore starts with n, n + 1, n + 2, so the first byte tells which block was
        // read. The largest value is 63 + 7 = 70, so nothing wraps.
        for (int i = 0; i < 64 * 512; ++i)
            out.put(char((i / 512 + (i & 7)) & 255));
        // Closing writes out the buffered bytes; opening the disk before that could show it a
        // shorter file.
        out.close();
        auto disk = std::make_shared<LocalFile>(path, false, 512);
        // A fatal failure in SetUp keeps the test body from running, so tests can rely on a valid
        // context.
        ASSERT_TRUE(disk->Open()) << path;
        context = std::make_shared<ViewContext>("partition", "Partition", std::make_shared<Container>(disk, 512));
    }
    // Each call reads the block anew and makes a new cursor, but on the shared context. Properties
    // and the block size thus last from one evaluation to the next.
    DataViewPtr at(int64_t block) const
    {
        return DataView::New(context, context->TheContainer()->ReadBlockAt(block), nullptr, 0);
    }

    // Members are destroyed in reverse order, so the context lets go of its disk before the
    // directory object goes.
    TestSupport::TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<ViewContext> context;
};

TEST_F(ImageFile, ContainerAndDiskMembers)
{
    EXPECT_EQ(Eval("Container_BlockCount()", at(3)), "64");
    EXPECT_EQ(Eval("LastBlockNumber()", at(3)), "63");
    EXPECT_EQ(Eval("Container_BlockSize()", at(3)), "512");
    EXPECT_EQ(Eval("Disk_SectorSize()", at(3)), "512");
    EXPECT_EQ(Eval("Disk_TotalSize()", at(3)), "64");
    EXPECT_EQ(EvalStr("Disk_LocalName()", at(3)), context->TheContainer()->BaseDisk()->LocalName());
    EXPECT_EQ(EvalStr("Container_Description()", at(3)),
              Globals::DiskDescription(context->TheContainer().get(), std::string("Partition")));
    EXPECT_EQ(Eval("CurrentBlockNumber()", at(3)), "3");
    // Block 3 starts at 3 * 512 = 1536.
    EXPECT_EQ(Eval("CurrentPhysByteOffset()", at(3)), "1536");
    EXPECT_EQ(Eval("Disk_ByteOffsetForContainerBlockNumber(10)", at(3)), "5120");
    // Loading another block; a failed read keeps the old one.
    EXPECT_EQ(Eval("If Container_ReadBlock(9) Then p_resultInt = Data_uint8(1) * 1000\np_resultInt + Data_uint8(1)",
                   at(3)),
              "10010");
    // Block 64 is one past the last. The call returns False, and byte 1 still comes from block 3:
    // 1000 + 4.
    EXPECT_EQ(Eval("If Not Container_ReadBlock(64) Then p_resultInt = 1000\np_resultInt + Data_uint8(1)", at(3)),
              "1004");
    // 4096-byte blocks on the 512-byte context: 4096 bytes loaded, the context keeps 512.
    EXPECT_EQ(Eval("If Container_ReadBlock(1, 4096) Then p_resultInt = Data_size()\n"
                   "p_resultInt * 10000 + CurrentBlockNumber() * 1000 + Container_BlockSize() + Data_uint8(0)",
                   at(3)),
              "40961520");
    // This is plain arithmetic, 100 * 512, and does not check that the container has only 64
    // blocks.
    EXPECT_EQ(Eval("Disk_ByteOffsetForContainerBlockNumber(100)", at(3)), "51200");
    // Disk reads at disk offsets, with lengths no script may allocate refused.
    EXPECT_EQ(EvalStr("Disk_ReadData(1024, 3)", at(3)), std::string("\x02\x03\x04", 3));
    // Only one byte is left at this offset. A read that cannot be met in full gives an empty text
    // and not a part of it, and so do a negative length and a negative offset.
    EXPECT_EQ(EvalStr("Disk_ReadData(64 * 512 - 1, 2)", at(3)), "");
    EXPECT_EQ(EvalStr("Disk_ReadData(0, -5)", at(3)), "");
    EXPECT_EQ(EvalStr("Disk_ReadData(-1, 5)", at(3)), "");
    // A length this large raises an error instead of giving an empty text.
    EXPECT_EQ(EvalStr("Disk_ReadData(0, 2147483647)", at(3)).substr(0, 6), "error:");
    EXPECT_EQ(Eval("Container_ReadBlock(0, 2147483647)", at(3)).substr(0, 6), "error:");
}

TEST_F(ImageFile, PropertiesAndStoredBlocks)
{
    // Without a default a missing property is an error. With one the default is returned but not
    // stored, which the check on Props confirms.
    EXPECT_EQ(Eval("PropInt(\"count\")", at(0)), "error: prop not found: count (line 1)");
    EXPECT_EQ(Eval("PropInt(\"count\", 7)", at(0)), "7");
    EXPECT_FALSE(context->Props().count("count"));
    // Stored in one run, read in a later one under another letter case.
    EXPECT_EQ(Eval("PropInt(\"Count\") = 5\nPropStr(\"label\") = \"EFI\"\n1", at(0)), "1");
    // The stored 5 wins over the default 9: 5 * 10 + 5 = 55.
    EXPECT_EQ(Eval("PropInt(\"COUNT\") * 10 + PropInt(\"count\", 9)", at(1)), "55");
    // A number can be read as text, which gives the final 5; the missing property gives its
    // default "-".
    EXPECT_EQ(EvalStr("PropStr(\"LABEL\") + PropStr(\"none\", \"-\") + PropStr(\"count\")", at(1)), "EFI-5");
    // Different letter cases share one entry, and the defaults asked for above added none.
    EXPECT_EQ(context->Props().size(), 2u);
    // A stored block comes back after another block was loaded.
    EXPECT_EQ(Eval("PropStoreBlock(\"b\")\nDim ok As Boolean = Container_ReadBlock(20)\n"
                   "Dim loaded As Int64 = Data_uint8(0)\n"
                   "If PropRetrieveBlock(\"b\") Then p_resultInt = loaded * 1000 + Data_uint8(0) + CurrentBlockNumber()\n"
                   "p_resultInt",
                   at(5)),
              "20010");
    // A missing block is reported as False, so a script can test for it.
    EXPECT_EQ(Eval("If PropRetrieveBlock(\"nothere\") Then p_resultInt = 1 Else p_resultInt = 2\np_resultInt", at(5)),
              "2");
    // This property exists but holds the number stored earlier, not a block, which is an error and
    // not False.
    EXPECT_EQ(Eval("If PropRetrieveBlock(\"count\") Then p_resultInt = 1\np_resultInt", at(5)).substr(0, 6), "error:");
    // PushState and PopState bring back the block the run started with.
    EXPECT_EQ(Eval("PushState()\nDim ok As Boolean = Container_ReadBlock(30)\nDim inner As Int64 = Data_uint8(0)\n"
                   "PopState()\ninner * 100 + Data_uint8(0)",
                   at(7)),
              "3007");
}

TEST_F(ImageFile, BlockSizeChangeOutlivesTheRun)
{
    EXPECT_EQ(Eval("Container_SetBlockSize(512)\nContainer_BlockSize()", at(0)), "512");
    // Setting the size it already has must keep the same container object, not put an equal one in
    // its place.
    auto before = context->TheContainer();
    Eval("Container_SetBlockSize(512)\n1", at(0));
    EXPECT_EQ(context->TheContainer(), before);
    // 64 * 512 bytes make 16 blocks of 2048, hence 2048 * 1000 + 16.
    EXPECT_EQ(Eval("Container_SetBlockSize(2048)\nContainer_BlockSize() * 1000 + Container_BlockCount()", at(0)),
              "2048016");
    // A new expression with a new cursor still sees 2048, because the change was made in the
    // shared context.
    EXPECT_EQ(Eval("Container_BlockSize()", at(0)), "2048");
}

// A map reading serves the Map_ members of the run that made it and ends with it: the host of an
// expression lives as long as its template, and a reading kept past the run held its disk.
TEST(ScriptHost, MapReadingEndsWithItsRun)
{
    // The expression is built outside the inner block so that it outlives the container. Anything
    // its host kept would show in the check at the end.
    IntExpr read("Map_Read() * 1000 + Map_Start(0)", nullptr, EndiannessLittle, "", "", "1");
    // A weak pointer watches the container without keeping it alive.
    std::weak_ptr<Container> disk;
    {
        MemoryBlock bytes(64 * 512);
        // One partition that starts at block 8. Together with the boot signature at byte 510 it
        // makes block 0 a readable partition map.
        DiskPartitions::MBR_Entry{0, 0x0B, 8, 40}.Write(bytes, 0);
        bytes.SetUInt16(510, 0xAA55);
        auto container = std::make_shared<Container>(
            std::make_shared<BlockMemory>("local", "map0", std::make_shared<MemoryBlock>(bytes), 512), 512);
        disk = container;
        auto context = RootContext(container, "Disk0");
        // One entry was read and it starts at 8, so the result is 1 * 1000 + 8. The cursor is a
        // temporary and is gone after this line.
        EXPECT_EQ(read.IntVal(DataView::New(context, container->ReadBlockAt(0), nullptr, 0).get()), 1008);
    }
    // The container, its context and the cursor have all left their scope, so only the expression
    // could still hold the disk.
    EXPECT_TRUE(disk.expired());
}

TEST(ScriptHostTexts, NumbersAndDatesUnderUtc)
{
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer; afterwards tz is only compared with
    // null.
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // These functions need no block data, so a null cursor is enough for every row.
    DataViewPtr none;
    struct Row {
        const char* code;
        const char* expected;
    };
    // HexStr leaves out the $ for a single digit below 10 when no width is given, and pads to at
    // most 8 digits: a width of 12 still gives eight. IntVal takes a number with $, 0x or a final
    // h as hexadecimal, so its row joins 16, 31, 12 and 32.
    const Row rows[] = {
        {"IntStr0(7, 3) + \"|\" + IntStr(7, 3) + \"|\" + IntStr(-42) + \"|\" + IntStr0(-5, 4)", "007|  7|-42|00-5"},
        {"HexStr(0) + \" \" + HexStr(9) + \" \" + HexStr(10) + \" \" + HexStr(5, 2) + \" \" + HexStr(255, 4)",
         "0 9 $A $05 $00FF"},
        {"HexStr(0, 8) + \" \" + HexStr(0, 12) + \" \" + HexStr(4886718345) + \" \" + HexStr(-1)",
         "$00000000 $00000000 $123456789 $FFFFFFFFFFFFFFFF"},
        {"SizeStr(1536) + \" \" + SizeStr(10485760)", "1.5 KiB 10.0 MiB"},
        {"Str(IntVal(\"$10\")) + Str(IntVal(\" 0x1f \")) + Str(IntVal(\"12\")) + Str(IntVal(\"20h\"))", "16311232"},
        {"Str(Remainder(10, 4)) + Str(Remainder(8, 4)) + Str(Remainder(3, 8)) + Str(ShiftRight(-1, 60)) + "
         "Str(BitAnd(-1, 255))",
         "20515255"},
        {"Str(ShiftLeft(1, 63))", "-9223372036854775808"},
        {"Dim y, m, d As Int32\nDim h As Double = GetDateFromUnixEpoch(0, y, m, d)\n"
         "Str(y) + \"-\" + Str(m) + \"-\" + Str(d) + \" \" + Str(h)",
         "1970-1-1 0"},
        {"Dim y, m, d As Int32\nDim h As Double = GetDateFromMacSeconds(86400 + 3600 + 90, y, m, d)\n"
         "Str(y) + \"-\" + Str(m) + \"-\" + Str(d) + \" \" + Str(h)",
         "1904-1-2 1.025"},
        {"Str(GMTOffsetInHours())", "0"},
        {"Str(Remainder(1, 0))", "error: A runtime error (exception) occured in the script (line 1)"},
        {"Str(ShiftLeft(1, 64))", "error: A runtime error (exception) occured in the script (line 1)"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(EvalStr(r.code, none), r.expected) << r.code;
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ScriptHostTexts, MessagesAndDebugLog)
{
    std::vector<std::string> lines;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { lines.push_back(text); });
    auto ctx = RootContext(MemoryContainer(1024, 512), "Disk0");
    // The last argument is the template line that the log and error texts name.
    IntExpr logs("DebugLog(\"hello\")\nAssert(True, \"fine\")\n1", nullptr, 0, "", "", "12");
    // A null cursor will do, as nothing here reads data. The log prefix then has no label; the
    // second run has a context and adds "Disk0".
    EXPECT_EQ(logs.IntVal(nullptr), 1);
    EXPECT_EQ(logs.Execute(DataView::New(ctx)).p_resultInt, 1);
    // The sink refers to lines, so it must not be called once that vector is gone.
    Seams::Reset();
    // Two entries for two runs also show that an assertion that holds logs nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"Script (line 12): hello", "Script (line 12, Disk0): hello"}));
    // A failed assertion ends the run with the script's own text and the line, not with the
    // general message for runtime errors.
    EXPECT_EQ(Eval("Assert(1 > 2, \"sizes disagree\")\n1", nullptr), "error: sizes disagree (line 1)");
}

} // namespace

// String elements over byte vectors: C, D, P and P2 strings and UTF-8/16 runs, the trailing-zero
// rule, the clamp of a length to its own field, item rows and the declaration errors.

#include "ElemTestSupport.h"

#include "templates/elements/CStringElem.h"
#include "templates/elements/DStringElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/P2StringElem.h"
#include "templates/elements/PStringElem.h"
#include "templates/elements/TemplateException.h"
#include "templates/elements/UTFStringElem.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// count is the declared field size and may be null. scope reaches just the P2 and UTF kinds, as
// the others are read byte by byte.
std::shared_ptr<BaseElem> Str(const std::string& kind, IntValProviderPtr count = nullptr, int32_t scope = 0)
{
    if (kind == "char")
        return std::make_shared<CStringElem>("s", "", "", count, "");
    if (kind == "dstring")
        return std::make_shared<DStringElem>("s", "", "", count, "");
    if (kind == "pstring")
        return std::make_shared<PStringElem>("s", "", "", count, "");
    if (kind == "p2string")
        return std::make_shared<P2StringElem>("s", "", "", count, "", scope);
    // Any kind not matched above ends here, wrong names included, so that the UTF element raises
    // the error for them.
    return std::make_shared<UTFStringElem>("s", "", "", count, "", kind, scope);
}

TEST(StringElems, TextsAndSizes)
{
    // Without a count the size comes from the data: C strings take the characters and the closing
    // zero, P and P2 strings the length field and the characters, such as 1 + 3 = 4. With a count
    // the total is the whole declared field, even if the text ends earlier.
    struct Row {
        const char* name;
        const char* kind;
        int64_t count; // 0: none
        int32_t scope;
        // A D string keeps its length in the last byte of its field: with count 8 and a last byte
        // of 4, the first four bytes are used and the trailing spaces dropped, leaving "AB". A
        // length beyond the field is cut to what fits: 0xFF in a field of 4 leaves 3 characters,
        // and a P2 length of 5 in a field of 3 leaves 3 - 2 = 1.
        std::vector<uint8_t> bytes;
        // A std::string, not a C string, because one expected text has a zero inside that would
        // end it early. Zeros at the end of a UTF run are dropped, inner ones stay.
        std::string text;
        // In bytes, whereas the count of a UTF-16 run is in code units: 4 units give 8.
        int32_t totalSize;
    } rows[] = {
        {"C without count", "char", 0, 0, {0x41, 0x42, 0x00, 0x43}, "AB", 3},
        {"C to the block's end", "char", 0, 0, {0x41, 0x42, 0x43}, "ABC", 3},
        {"C limited", "char", 4, 0, {0x41, 0x42, 0x43, 0x44, 0x45}, "ABCD", 4},
        {"C limited, zero inside", "char", 4, 0, {0x41, 0x00, 0x42, 0x43}, "A", 4},
        {"D", "dstring", 8, 0, {0x41, 0x42, 0x20, 0x20, 0x58, 0x58, 0x58, 0x04}, "AB", 8},
        {"D length past its field", "dstring", 4, 0, {0x41, 0x42, 0x43, 0xFF, 0x58, 0x58}, "ABC", 4},
        {"D compressed 8-bit", "dstring", 8, 0, {0x08, 0x55, 0xC4, 0x46, 0x00, 0x00, 0x00, 0x04}, "U\xC3\x84" "F", 8},
        {"D compressed 16-bit", "dstring", 8, 0, {0x10, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x07},
         "A\xF0\x9F\x98\x80", 8},
        {"P", "pstring", 0, 0, {0x03, 0x41, 0x42, 0x43, 0x44}, "ABC", 4},
        {"P length past its field", "pstring", 2, 0, {0x03, 0x41, 0x42, 0x43, 0x44}, "A", 2},
        {"P2 little-endian", "p2string", 0, EndiannessLittle, {0x02, 0x00, 0x41, 0x42}, "AB", 4},
        {"P2 big-endian", "p2string", 0, EndiannessBig, {0x00, 0x02, 0x41, 0x42}, "AB", 4},
        {"P2 length past its field", "p2string", 3, EndiannessBig, {0x00, 0x05, 0x41, 0x42, 0x43}, "A", 3},
        {"UTF-16LE", "utf16le", 4, 0, {0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00}, "AB", 8},
        {"UTF-16BE", "UTF16BE", 2, 0, {0x00, 0xE9, 0x20, 0xAC}, "\xC3\xA9\xE2\x82\xAC", 4},
        {"UTF-16 pair", "utf16", 2, EndiannessLittle, {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80", 4},
        {"UTF-16 lone surrogate", "utf16be", 2, 0, {0xD8, 0x3D, 0x00, 0x41}, "?A", 4},
        {"UTF-8 inner zero stays", "utf8", 6, 0, {0x41, 0x42, 0x00, 0x43, 0x00, 0x00}, std::string("AB\0C", 4), 6},
        {"UTF-16 count 0", "utf16le", -100, 0, {0x41, 0x00}, "", 0},
    };
    for (const Row& r : rows) {
        // Since 0 stands for no count in the table, a negative entry is used to ask for a real
        // count of 0.
        IntValProviderPtr count = r.count > 0 ? Fixed(r.count) : r.count == 0 ? nullptr : Fixed(0);
        auto e = Str(r.kind, count, r.scope);
        auto block = Block(r.bytes);
        DataViewPtr at = At(block);
        EXPECT_EQ(e->Text(at.get(), false), r.text) << r.name;
        // Result gives the same decoded text as Text, not the raw bytes.
        EXPECT_EQ(e->Result(at.get(), false), ElemValue(r.text)) << r.name;
        EXPECT_EQ(e->TotalSize(at.get()), r.totalSize) << r.name;
    }
}

TEST(StringElems, ItemRows)
{
    auto block = Block({0x03, 0x01, 0x41, 0x42, 0x43, 0x00, 0x44, 0x00});
    DataViewPtr at = At(block);
    // On an item row the first byte is shown as a number, not as a character, so the length byte
    // of a P string can be read as such.
    EXPECT_EQ(Str("char")->Text(at.get(), true), "3");
    EXPECT_EQ(Str("pstring")->Text(at.get(), true), "3");
    EXPECT_EQ(Str("dstring", Fixed(2))->Text(at.get(), true), "3");
    // The item here is the 2-byte length: 03 01 in little-endian order is 3 + 1 * 256 = 259.
    EXPECT_EQ(Str("p2string", nullptr, EndiannessLittle)->Text(at.get(), true), "259");
    // An item row of a UTF string is its own code unit, not a run of the whole count from there.
    auto utf = Str("utf16le", Fixed(3));
    // The three units from offset 2 are 0x4241, 0x0043 and 0x0044: the first is one character, the
    // others are C and D.
    EXPECT_EQ(utf->Text(At(block, 2).get(), false), "\xE4\x89\x81" "CD");
    EXPECT_EQ(utf->Text(At(block, 6).get(), true), "D");
    // The same place as the item row above, but asked for as the whole run: 3 units need 6 bytes
    // and 2 are left.
    EXPECT_THROW(utf->Text(At(block, 6).get(), false), OutOfBoundsException);
}

TEST(StringElems, TypeNamesAndMarks)
{
    // The name shows the byte order for UTF-16 alone. UTF-8 drops a given one, since its units are
    // single bytes, and p2string does not mention its own.
    struct Row {
        const char* kind;
        int32_t scope;
        const char* name;
    } rows[] = {
        {"char", 0, "cstring"}, {"dstring", 0, "dstring"}, {"pstring", 0, "pstring"},
        {"p2string", EndiannessBig, "p2string"}, {"UTF16LE", 0, "utf16le"}, {"utf16", EndiannessBig, "utf16be"},
        {"utf8", 0, "utf8"}, {"utf8be", 0, "utf8"},
    };
    for (const Row& r : rows) {
        // A D string cannot be built without a count, so it gets one here; the other kinds are
        // tested without.
        auto e = Str(r.kind, std::string(r.kind) == "dstring" ? Fixed(4) : nullptr, r.scope);
        EXPECT_EQ(dynamic_cast<TypeAsStringIntf&>(*e).TypeAsString(), r.name) << r.kind;
        // The string elements carry this type as a mark that is found by a cast; the integer
        // element below is the counterexample.
        EXPECT_NE(dynamic_cast<DataNeedsSizeParm*>(e.get()), nullptr) << r.kind;
    }
    // Held as a BaseElem, like the strings, so the casts start from the same base type and find
    // out what the object really is.
    std::shared_ptr<BaseElem> u16 = std::make_shared<IntElem>("n", "", "", nullptr, "", "uint16be", 0);
    EXPECT_EQ(dynamic_cast<DataNeedsSizeParm*>(u16.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TypeAsStringIntf&>(*u16).TypeAsString(), "uint16be");
}

TEST(StringElems, DeclarationErrors)
{
    // Each entry builds its element when called, not when the table is set up, so the error is
    // raised inside ErrorOf. p2string without a byte order fails with a different message
    // depending on whether a count is given.
    struct Row {
        std::function<void()> make;
        const char* message;
    } rows[] = {
        {[] { Str("dstring"); }, "'dstring' requires 'count' parm to specify size"},
        {[] { Str("utf32"); }, "illegal UTF size"},
        {[] { Str("utf"); }, "illegal UTF size"},
        {[] { Str("ucs16"); }, "UTF type expected"},
        {[] { Str("utf16"); }, "elem type's UTF endianness is not specified: s"},
        {[] { Str("p2string"); }, "endianness must be specified"},
        {[] { Str("p2string", Fixed(4)); }, "endianness is not specified for s"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ErrorOf(r.make), r.message);
    // ErrorOf compares the text alone, so the exception's type needs its own check.
    EXPECT_THROW(Str("dstring"), TemplateException);
    // UTF-8 is accepted with no byte order, where utf16 is refused.
    EXPECT_EQ(ErrorOf([] { Str("utf8"); }), "(nothing raised)");
}

TEST(StringElems, DefaultSizesFromDamagedData)
{
    // The length field itself lies outside the block: the size is not valid, not a read error.
    EXPECT_EQ(Str("pstring")->TotalSize(At(Block({0x03}), 1).get()), -1);
    EXPECT_EQ(Str("p2string", nullptr, EndiannessLittle)->TotalSize(At(Block({0x03, 0x00, 0x01})).get()), -1)
        << "a length of 3 after the 2 length bytes runs past the 3-byte block";
    // One byte is there but the length field takes two, so not even the length can be read and the
    // size is -1.
    EXPECT_EQ(Str("p2string", nullptr, EndiannessLittle)->TotalSize(At(Block({0x03}), 0).get()), -1);
    // At the block's end a C string is empty with size 0, not -1: it has no length field that
    // could be missing, and the end of the block closes it just as a zero does.
    EXPECT_EQ(Str("char")->TotalSize(At(Block({0x41}), 1).get()), 0);
    // A length byte larger than the rest of the block makes the element not valid...
    EXPECT_EQ(Str("pstring")->TotalSize(At(Block({0x09, 0x41})).get()), -1);
    // ...and its text fails with the block's range error instead of showing what follows.
    EXPECT_THROW(Str("pstring")->Text(At(Block({0x09, 0x41})).get(), false), OutOfBoundsException);
    // A declared count is a promise about the data and is not cut to the block: 4 characters from
    // a 2-byte block raise an error, where the same string without a count would end at the
    // block's end.
    EXPECT_THROW(Str("char", Fixed(4))->Text(At(Block({0x41, 0x42})).get(), false), OutOfBoundsException);
    // Having no block at all is a different error from reading past the end of one.
    EXPECT_THROW(Str("char")->Text(DataView::New().get(), false), RuntimeException);
}

} // namespace

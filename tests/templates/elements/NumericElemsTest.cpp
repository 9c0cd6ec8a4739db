// Integer and floating-point elements over byte vectors: every width, sign and byte order, their
// decimal, hexadecimal and formatter texts, arrays, the info column and the declaration errors.

#include "ElemTestSupport.h"

#include "templates/elements/DoubleElem.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/ViewFormatters.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// The type string sets width, sign and, if it ends in le or be, the byte order. scope is used when
// the type names no order, so calls that leave it out must name one in the type, except for 8-bit
// types. info is last here but third in the constructor.
std::shared_ptr<IntElem> Int(const std::string& type, const std::string& view = "", IntValProviderPtr count = nullptr,
                             int32_t scope = EndiannessUnspecified, const std::string& info = "")
{
    return std::make_shared<IntElem>("n", "", info, std::move(count), view, type, scope);
}

TEST(IntElem, ValuesAndTexts)
{
    // The kind of number in value matters as well as the number, since variants of different kinds
    // are unequal: up to 32 bits give uint32_t or int32_t by sign, 64 bits the 64-bit kinds. Hex
    // texts widen a negative value to 64 bits, so the int8 -1 has sixteen digits, and a value
    // below 10 has no "$": 7 stays "7", 10 is "$A".
    struct Row {
        const char* type;
        std::vector<uint8_t> bytes;
        ElemValue value;
        const char* dec;
        const char* hex;
    } rows[] = {
        {"uint8", {0xFF}, uint32_t(255), "255", "$FF"},
        {"int8", {0xFF}, int32_t(-1), "-1", "$FFFFFFFFFFFFFFFF"},
        {"uint8", {0x07}, uint32_t(7), "7", "7"},
        {"uint8", {0x0A}, uint32_t(10), "10", "$A"},
        {"uint16le", {0x01, 0x02}, uint32_t(513), "513", "$201"},
        {"uint16be", {0x01, 0x02}, uint32_t(258), "258", "$102"},
        {"int16be", {0xFF, 0xFE}, int32_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
        {"Uint16LE", {0xFF, 0xFF}, uint32_t(65535), "65535", "$FFFF"},
        {"sint16le", {0xFE, 0xFF}, int32_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
        {"uint24be", {0x00, 0x01, 0x02}, uint32_t(258), "258", "$102"},
        {"uint24le", {0x02, 0x01, 0x00}, uint32_t(258), "258", "$102"},
        {"int24be", {0xFF, 0xFF, 0xFE}, int32_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
        {"int24le", {0xFE, 0xFF, 0xFF}, int32_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
        {"uint24be", {0xFF, 0xFF, 0xFE}, uint32_t(0xFFFFFE), "16777214", "$FFFFFE"},
        {"uint32le", {0x78, 0x56, 0x34, 0x12}, uint32_t(0x12345678), "305419896", "$12345678"},
        {"uint32be", {0xFF, 0xFF, 0xFF, 0xFE}, uint32_t(0xFFFFFFFE), "4294967294", "$FFFFFFFE"},
        {"int32be", {0xFF, 0xFF, 0xFF, 0xFE}, int32_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
        {"uint64le", {1, 0, 0, 0, 1, 0, 0, 0}, uint64_t(0x100000001), "4294967297", "$100000001"},
        {"uint64be", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, uint64_t(UINT64_MAX), "18446744073709551615",
         "$FFFFFFFFFFFFFFFF"},
        {"int64le", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, int64_t(-2), "-2", "$FFFFFFFFFFFFFFFE"},
    };
    for (const Row& r : rows) {
        auto block = Block(r.bytes);
        // One cursor serves all three reads, so reading a value must not move it.
        DataViewPtr at = At(block);
        // The order decides which byte weighs more: 01 02 is 1 + 2 * 256 = 513 as uint16le and 1 *
        // 256 + 2 = 258 as uint16be.
        EXPECT_EQ(Int(r.type)->Result(at.get(), false), r.value) << r.type;
        EXPECT_EQ(Int(r.type)->Text(at.get(), false), r.dec) << r.type;
        EXPECT_EQ(Int(r.type, "format=hex")->Text(at.get(), false), r.hex) << r.type;
        // The block is shared by all cursors on it, so an order left behind by a big-endian read
        // would turn later reads around.
        EXPECT_TRUE(block->LittleEndian()) << "the guard gives the block's byte order back";
    }
}

TEST(IntElem, TypeNamesAndDeclarationErrors)
{
    // nameOrError holds the name if the type is accepted, else the message. Names come back in one
    // form: lower case, sint as int, the scope's order added, and no order for 8 bits, so int8le
    // is "int8". A type that does not begin as an integer fails differently from one with a wrong
    // or missing size.
    struct Row {
        const char* type;
        int32_t scope;
        const char* nameOrError;
    } rows[] = {
        {"uint8", 0, "uint8"},
        {"int8le", 0, "int8"},
        {"uint16be", 0, "uint16be"},
        {"int24be", 0, "int24be"},
        {"INT64LE", 0, "int64le"},
        {"sint16le", 0, "int16le"},
        {"int16", EndiannessLittle, "int16le"},
        {"uint32", 5, "uint32be"},
        {"int16", 0, "elem type's endianness is not specified"},
        {"int12", 0, "illegal int size"},
        {"uint", 0, "illegal int size"},
        {"int128le", 0, "illegal int size"},
        {"word16", 0, "int type expected"},
        {"", 0, "int type expected"},
    };
    for (const Row& r : rows) {
        std::string got;
        // The element is built inside the lambda because the declaration errors come from its
        // construction.
        std::string err = ErrorOf([&] { got = Int(r.type, "", nullptr, r.scope)->TypeAsString(); });
        // ErrorOf returns a marker text when nothing is raised; in that case the name is compared,
        // otherwise the message.
        EXPECT_EQ(err == "(nothing raised)" ? got : err, r.nameOrError) << r.type;
    }
}

TEST(IntElem, Formats)
{
    auto block = Block({0x01, 0x23});
    DataViewPtr at = At(block);
    // The bytes 01 23 are 0x0123, which is 1 * 256 + 35 = 291 in decimal.
    EXPECT_EQ(Int("uint16be", "format=hex")->Text(at.get(), false), "$123");
    EXPECT_EQ(Int("uint16be", "FORMAT=DEC")->Text(at.get(), false), "291");
    // An unknown format shows up in the text instead of raising an error, so a mistyped view does
    // not stop the display.
    EXPECT_EQ(Int("uint16be", "format=bits")->Text(at.get(), false), "<unknown view format: bits>");
    // The lookup answers null for a name it does not know. The formatter it returns gets the
    // cursor, not the value read, so it can use the position as it does here.
    SetViewFormatterLookup([](const std::string& name) -> std::shared_ptr<StrValProvider> {
        if (name != "bits")
            return nullptr;
        return std::make_shared<FnText>([](const DataView* v) { return "bits@" + std::to_string(v->elemOfs()); });
    });
    EXPECT_EQ(Int("uint16be", "format=bits")->Text(at.get(), false), "bits@0");
    // The lookup is set for all elements, not for one; left in place, it would change the
    // unknown-format text in later tests.
    SetViewFormatterLookup(nullptr);
    // Without block data the value is nothing, and its hex text that of 0.
    EXPECT_EQ(Int("uint16be")->Result(DataView::New().get(), false), ElemValue());
    EXPECT_EQ(Int("uint16be", "format=hex")->Text(DataView::New().get(), false), "0");
    // The decimal text has no value to print and raises an error, where the hex text falls back to
    // 0.
    EXPECT_THROW(Int("uint16be")->Text(DataView::New().get(), false), RuntimeException);
}

TEST(IntElem, ArraysAndInfo)
{
    auto block = Block({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x04});
    auto array = Int("uint16le", "", Fixed(4), 0, "flags");
    DataViewPtr at = At(block);
    // The last argument tells a row for one item (true) from the whole element (false). The whole
    // array has an empty text; its numbers appear on the item rows.
    EXPECT_EQ(array->Text(at.get(), false), "");
    EXPECT_EQ(array->Result(at.get(), false), ElemValue(std::string()));
    EXPECT_EQ(array->Info(at.get(), false), "(array of 4 uint16le) flags");
    EXPECT_EQ(array->TotalSize(at.get()), 8);
    // Items are 2 bytes wide, so a step of 2 reaches the second one, bytes 02 00.
    EXPECT_EQ(array->Text(at->Advance(2).get(), true), "2");
    // The array prefix belongs to the row of the whole array; an item row keeps just the declared
    // info.
    EXPECT_EQ(array->Info(at->Advance(2).get(), true), "flags");

    // A field declared a size in bytes shows its size above 1024 bytes.
    auto size = [](std::vector<uint8_t> b, const std::string& view = "size") {
        auto block = Block(b);
        return Int("uint16le", view)->Info(At(block).get(), false);
    };
    // 00 04 is 1024, which is still without a size text: the limit itself is not above the limit.
    // The next value, 1025, is 1.0K after rounding to one decimal.
    EXPECT_EQ(size({0x00, 0x04}), "");
    EXPECT_EQ(size({0x01, 0x04}), "1.0K");
    EXPECT_EQ(size({0x00, 0x08}, "format=hex, size"), "2.0K");
    // Any other number is the number it is: 1025 entries or block 1025 are no "1.0K".
    EXPECT_EQ(size({0x01, 0x04}, ""), "");
    EXPECT_EQ(size({0x01, 0x04}, "format=hex"), "");
    EXPECT_EQ(Int("uint16le", "", nullptr, 0, "own")->Info(At(Block({0, 0})).get(), false), "own");
    // A field that says what it is gets no size text: $AA55 is a signature, not 42.6K.
    EXPECT_EQ(Int("uint16le", "size", nullptr, 0, "signature")->Info(At(Block({0x55, 0xAA})).get(), false),
              "signature");
}

TEST(DoubleElem, ValuesInBothByteOrders)
{
    // 3F F0 followed by zeros is 1.0 as an IEEE 754 double; the second block holds the same bytes
    // in reverse.
    auto be = Block({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    auto le = Block({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    DoubleElem big("d", "", "", nullptr, "", EndiannessBig);
    DoubleElem little("d", "", "", nullptr, "", EndiannessLittle);
    EXPECT_EQ(big.Result(At(be).get(), false), ElemValue(1.0));
    EXPECT_EQ(little.Result(At(le).get(), false), ElemValue(1.0));
    // A whole number is shown without a decimal point.
    EXPECT_EQ(little.Text(At(le).get(), false), "1");
    EXPECT_EQ(big.TypeAsString(), "Double");
    DoubleElem pair("d", "", "", Fixed(2), "", EndiannessBig);
    // With no declared info the array prefix stands alone, with no space after it.
    EXPECT_EQ(pair.Info(At(Zeros(16)).get(), false), "(array of 2 Double)");
    EXPECT_EQ(pair.Text(At(Zeros(16)).get(), false), "");
    // Without block data a double raises an error, unlike IntElem, whose Result is then an empty
    // value.
    EXPECT_THROW(big.Result(DataView::New().get(), false), RuntimeException);
    // Eight bytes from offset 1 would need a block of nine; this one has eight.
    EXPECT_THROW(big.Result(At(be, 1).get(), false), OutOfBoundsException);
}

TEST(IntElem, ReadsOutsideTheBlockFail)
{
    auto block = Block({1, 2, 3});
    EXPECT_THROW(Int("uint32le")->Result(At(block).get(), false), OutOfBoundsException);
    // The width fits the block but not from here: bytes 1 to 3 are needed and the last one is 2.
    EXPECT_THROW(Int("uint24le")->Result(At(block, 1).get(), false), OutOfBoundsException);
    // A template placed before the block's start.
    DataViewPtr before = DataView::New(nullptr, block, nullptr, -1);
    // The read would cover offsets -1 to 1. The part inside the block does not save it, as the
    // start is tested too.
    EXPECT_THROW(Int("uint24be")->Result(before.get(), false), OutOfBoundsException);
    // The info column of such elements (a structure longer than its block) has no size text.
    EXPECT_EQ(Int("uint32le", "", nullptr, 0, "own")->Info(At(block).get(), false), "own");
    // Only the first of the two bytes is inside the block, so Result would raise an error here;
    // the info column must stay empty instead, or one short field would break the whole row.
    EXPECT_EQ(Int("uint16le")->Info(At(block, 2).get(), false), "");
    EXPECT_EQ(Int("uint8")->Info(before.get(), false), "");
}

} // namespace

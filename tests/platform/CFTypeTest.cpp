/*
 * Checks the C++ wrappers around Core Foundation objects: who owns a reference, which class the
 * factory picks, and how each kind stores, copies and converts its value. Most tests make a
 * platform object or a wrapper, then compare its reference count, exact class or contents after
 * each step. A recurring theme is the wrapper without an object, which answers many calls with
 * neutral values instead of failing. Some state belongs to the whole process, such as the shared
 * Boolean objects and the hidden symbols, so a test that changes it must put it back.
 */
#include "platform/CFArray.h"
#include "platform/CFBoolean.h"
#include "platform/CFBundle.h"
#include "platform/CFData.h"
#include "platform/CFDate.h"
#include "platform/CFDictionary.h"
#include "platform/CFMutableArray.h"
#include "platform/CFMutableData.h"
#include "platform/CFMutableDictionary.h"
#include "platform/CFMutableString.h"
#include "platform/CFNull.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/CFURL.h"
#include "platform/PlatformSymbols.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace CoreFoundation;
using PlatformCF::CFTypeRef;

namespace {

// A platform object owned by the test, released when it goes.
struct Owned {
    // Takes over the caller's reference without a retain of its own, so a copy of this struct
    // would release the same reference twice.
    explicit Owned(CFTypeRef r) : ref(r) {}
    ~Owned() { PlatformCF::CFRelease(ref); }
    CFTypeRef ref;
};

// The caller gets the one reference the new object starts with and must release it or hand it to a
// wrapper.
CFTypeRef NewString(const std::string& text)
{
    return PlatformCF::CFStringCreateWithText(text);
}

CFTypeRef NewInt32(int32_t v)
{
    return PlatformCF::CFNumberCreate(nullptr, PlatformCF::kCFNumberSInt32Type, &v);
}

} // namespace

TEST(CFType, OwnershipOfAdoptedReferences)
{
    Owned s(NewString("abc"));
    ASSERT_EQ(CFType::RefCount(s.ref), 1);
    {
        // With false the wrapper borrows: it adds its own retain, 1 to 2, and gives it back when
        // it goes.
        auto borrowed = CFType::NewObject(s.ref, false, 0);
        EXPECT_NE(dynamic_cast<CFString*>(borrowed.get()), nullptr);
        EXPECT_EQ(CFType::RefCount(s.ref), 2);
        EXPECT_EQ(borrowed->RefCount(), 2);
    }
    EXPECT_EQ(CFType::RefCount(s.ref), 1);

    PlatformCF::CFRetain(s.ref); // the retain handed over
    {
        // With true the wrapper takes over the retain made above, so the count stays at 2 and
        // drops to 1 when the wrapper goes.
        auto owned = CFType::NewObject(s.ref, true, 0);
        EXPECT_EQ(CFType::RefCount(s.ref), 2);
        owned->Retain(); // the caller's own: the wrapper keeps no account of it
        EXPECT_EQ(CFType::RefCount(s.ref), 3);
        owned->Release();
    }
    EXPECT_EQ(CFType::RefCount(s.ref), 1);
}

TEST(CFType, NullReferenceIsNeverAnError)
{
    // The factory returns a wrapper even for a null reference, so callers can use the result
    // without checking the pointer.
    auto empty = CFType::NewObject(nullptr, false, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->IsNULL());
    EXPECT_EQ(empty->TypeID().value, 0u);
    EXPECT_EQ(empty->RefCount(), 0);
    EXPECT_EQ(empty->Hash(), 0u);
    EXPECT_EQ(empty->Description(), "");
    EXPECT_TRUE(empty->Equals(nullptr));
    // Comparing with no object gives 1 even here, although Equals treats the two as equal.
    EXPECT_EQ(empty->Operator_Compare(nullptr), 1);
    empty->Retain();
    empty->Release();
    empty->Show();
}

TEST(CFType, TypeMismatchLeavesTheCountAsItWas)
{
    Owned n(NewInt32(7));
    // The constructor checks the type and throws; in the borrowing case no retain may be left
    // behind, since no destructor runs for an object that was never finished.
    EXPECT_THROW(CFString(n.ref, false), TypeMismatchException);
    EXPECT_EQ(CFType::RefCount(n.ref), 1);
    PlatformCF::CFRetain(n.ref);
    EXPECT_THROW(CFString(n.ref, true), TypeMismatchException); // the handed-over retain is given back
    EXPECT_EQ(CFType::RefCount(n.ref), 1);
    EXPECT_THROW(CFNull(n.ref, false), TypeMismatchException);
    EXPECT_EQ(CFType::RefCount(n.ref), 1);
}

TEST(CFType, FactoryChoosesTheClassByKindAndMutability)
{
    struct Row {
        const char* name;
        std::function<CFTypeRef()> make;
        int32_t mutability;
        std::function<bool(CFType*)> isExpected;
    };
    // The makers return a new reference on each call, and the loop hands it over to the wrapper
    // under test.
    auto array = [] { return PlatformCF::CFArrayCreate(nullptr, nullptr, 0, nullptr); };
    auto dict = [] { return PlatformCF::CFDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr); };
    auto data = [] { return PlatformCF::CFDataCreate(nullptr, nullptr, 0); };
    auto string = [] { return NewString("x"); };
    // The null pointer just carries a type. Comparing typeid demands the exact class, where a
    // dynamic_cast would also accept a mutable class in place of its base.
    auto is = [](auto* sample) {
        using T = std::remove_pointer_t<decltype(sample)>;
        return [](CFType* o) { return typeid(*o) == typeid(T); };
    };
    // Arrays and dictionaries become mutable from 1, while data and strings are still immutable at
    // 1 and need 2. Numbers have no mutable class, so 2 changes nothing for them. The URL maker's
    // string is released after the URL has been made from it.
    const Row rows[] = {
        {"array 0", array, 0, is((CFArray*)nullptr)},
        {"array 1", array, 1, is((CFMutableArray*)nullptr)},
        {"array 7 acts as 1", array, 7, is((CFMutableArray*)nullptr)},
        {"dictionary 0", dict, 0, is((CFDictionary*)nullptr)},
        {"dictionary 1", dict, 1, is((CFMutableDictionary*)nullptr)},
        {"data 1", data, 1, is((CFData*)nullptr)},
        {"data 2", data, 2, is((CFMutableData*)nullptr)},
        {"string 1", string, 1, is((CFString*)nullptr)},
        {"string 2", string, 2, is((CFMutableString*)nullptr)},
        {"number", [] { return NewInt32(1); }, 2, is((CFNumber*)nullptr)},
        {"date", [] { return PlatformCF::CFDateCreate(nullptr, 0); }, 0, is((CFDate*)nullptr)},
        {"url", [] { Owned s(NewString("http://h/p")); return PlatformCF::CFURLCreateWithString(nullptr, s.ref, nullptr); },
         0, is((CFURL*)nullptr)},
    };
    for (const Row& row : rows) {
        CFTypeRef ref = row.make();
        // The reference is adopted, so a count of 1 shows that the factory added no retain while
        // choosing the class.
        auto object = CFType::NewObject(ref, true, row.mutability);
        EXPECT_TRUE(row.isExpected(object.get())) << row.name << " gave " << typeid(*object).name();
        EXPECT_EQ(object->RefCount(), 1) << row.name;
    }
}

TEST(CFType, BooleansAndNullAreTheSharedObjects)
{
    CFTypeRef trueRef = CFBoolean::GetTrue()->Reference();
    CFTypeRef falseRef = CFBoolean::GetFalse()->Reference();
    ASSERT_NE(trueRef, nullptr);
    ASSERT_NE(trueRef, falseRef);
    const int before = CFType::RefCount(trueRef);
    // For a Boolean the factory returns the shared wrapper itself, not a new one around the same
    // reference.
    EXPECT_EQ(CFType::NewObject(trueRef, false, 0), CFBoolean::GetTrue());
    EXPECT_EQ(CFType::RefCount(trueRef), before + 1); // never given back: the object lives for the run
    EXPECT_EQ(CFType::NewObject(falseRef, false, 0), CFBoolean::GetFalse());
    EXPECT_EQ(CFBoolean::GetTrue(), CFBoolean::GetTrue());
    EXPECT_TRUE(bool(*CFBoolean::GetTrue()));
    EXPECT_FALSE(bool(*CFBoolean::GetFalse()));
    EXPECT_FALSE(CFBoolean().BoolValue());

    // The lookup gives the address of the variable that holds the reference, so it must be read
    // through once to get the object.
    void* nullAddress = CFBundle::CarbonFramework()->DataPointerNotRetained("kCFNull");
    CFTypeRef nullRef = *static_cast<CFTypeRef*>(nullAddress);
    auto wrapped = CFType::NewObject(nullRef, false, 0);
    EXPECT_NE(dynamic_cast<CFNull*>(wrapped.get()), nullptr);
    EXPECT_EQ(CFNull().Reference(), nullRef); // whatever it was made with
}

TEST(CFType, OtherKindsStayPlainWrappers)
{
    // A locale has no class of its own here, so the factory falls back to plain CFType, and the
    // description is just the type's name.
    auto locale = CFType::NewObject(PlatformCF::CFLocaleGetSystem(), false, 0);
    EXPECT_EQ(typeid(*locale), typeid(CFType));
    EXPECT_EQ(locale->TypeID().value, PlatformCF::CFLocaleGetTypeID());
    EXPECT_EQ(locale->Description(), "CFLocale");
    // The type's description drops the leading "CF", and an unknown identifier gives an empty
    // text.
    EXPECT_EQ(CFType::TypeDescription(locale->TypeID()), "Locale");
    EXPECT_EQ(CFType::TypeDescription(CFTypeID(0)), "");
    EXPECT_EQ(CFType::TypeDescription(CFString::ClassID()), "String");
}

TEST(CFType, EqualsIsByValueAndCompareByIdentity)
{
    // The same value is stored as a 32-bit integer, a 64-bit integer and a double. Equal numbers
    // must also hash alike, or lookups by key would miss them.
    auto five32 = std::make_shared<CFNumber>(Variant(int32_t(5)));
    auto five64 = MakeCFNumber(int64_t(5));
    auto fiveDouble = MakeCFNumber(5.0);
    auto fiveAndAHalf = MakeCFNumber(5.5);
    EXPECT_TRUE(five32->Equals(five64.get()));
    EXPECT_EQ(five32->Hash(), five64->Hash());
    EXPECT_TRUE(five64->Equals(fiveDouble.get()));
    EXPECT_EQ(five64->Hash(), fiveDouble->Hash());
    EXPECT_FALSE(five64->Equals(fiveAndAHalf.get()));
    EXPECT_FALSE(five64->Equals(nullptr));
    EXPECT_FALSE(five64->Equals(CFBoolean::GetTrue().get())); // a Boolean is no number
    EXPECT_EQ(five32->Operator_Compare(five64.get()), 1);     // equal values, different objects

    CFString a("text");
    // The second wrapper borrows the same object, so the comparison gives 0 although the wrappers
    // are two; it goes by reference, not by wrapper.
    CFString b(a.Reference(), false);
    EXPECT_EQ(a.Operator_Compare(&b), 0);
    EXPECT_EQ(a.Operator_Compare(nullptr), 1);
    EXPECT_EQ(a.Description(), "CFString \"text\"");
}

TEST(CFType, FunctionsLookedUpByNameRaiseWhenMissing)
{
    CFString a("x"), b("x");
    // Hiding affects the whole process, so the symbol must be shown again below or later tests
    // that compare objects would fail.
    PlatformSymbols::SetHidden("CFEqual", true);
    // The exception is caught by hand because its message must name both the function and the
    // library searched.
    try {
        a.Equals(&b);
        ADD_FAILURE() << "no exception";
    } catch (const FunctionNotFoundException& e) {
        EXPECT_NE(e.Message().find("CFEqual"), std::string::npos);
        EXPECT_NE(e.Message().find("Carbon.framework"), std::string::npos);
    }
    EXPECT_THROW(a.Equals(&b), FunctionNotFoundException); // looked up afresh every time
    PlatformSymbols::SetHidden("CFEqual", false);
    EXPECT_TRUE(a.Equals(&b));
}

TEST(CFType, TypeIdentifierByteImage)
{
    CFTypeID id(0x01020304);
    // False puts the most significant byte first and true the least significant, whatever the
    // machine's own order.
    EXPECT_EQ(id.StringValue(false), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(id.StringValue(true), std::string("\x04\x03\x02\x01", 4));
    CFTypeID back;
    // Reading back with the same flag restores the value; the swap after it turns 0x01020304 into
    // 0x04030201.
    back.SetStringValue(id.StringValue(true), true);
    EXPECT_EQ(back, id);
    back.EndianSwap();
    EXPECT_EQ(back.value, 0x04030201u);
    EXPECT_EQ(CFRangeMake(3, 4).length, 4);
}

TEST(CFString, TextsRoundTripAndMutableStringsChangeInPlace)
{
    EXPECT_EQ(CFString("").StringValue(), "");
    // An empty text is still a real object, unlike the default string below, though both read as
    // "".
    EXPECT_FALSE(CFString("").IsNULL());
    EXPECT_EQ(CFString("Grüße ✓").StringValue(), "Grüße ✓");
    EXPECT_EQ(CFString().StringValue(), "");

    CFMutableString m("Dravik ");
    // This wrapper shares the object, so it sees the append only if the string is changed in place
    // and not replaced by a new one.
    CFString sharer(m.Reference(), false);
    m.Append("Straße");
    EXPECT_EQ(sharer.StringValue(), "Dravik Straße");
    // The sharp s becomes two letters in upper case, so lowering the text again gives "strasse",
    // not the original spelling.
    m.ToUppercase();
    EXPECT_EQ(m.StringValue(), "DRAVIK STRASSE");
    m.ToLowercase();
    EXPECT_EQ(m.StringValue(), "dravik strasse");
}

TEST(CFNumber, MadeFromVariants)
{
    struct Row {
        Variant in;
        bool isFloat;
        int32_t type;
        Variant value;
    };
    // The expected type follows the variant's own type: double 6, 64-bit integer 4, 32-bit integer
    // 3, float 5. A float reads back as a double; 0.25 is exact in both, so the comparison holds.
    const Row rows[] = {
        {1.5, true, 6, 1.5},
        {int64_t(5000000000), false, 4, int64_t(5000000000)},
        {int32_t(-7), false, 3, int32_t(-7)},
        {0.25f, true, 5, 0.25},
    };
    for (const Row& row : rows) {
        CFNumber n(row.in);
        EXPECT_EQ(n.IsFloat(), row.isFloat) << row.type;
        EXPECT_EQ(n.Type(), row.type);
        EXPECT_EQ(n.Value(), row.value) << row.type;
    }
    // 5000000000 does not fit in 32 bits, so this fails if the value passes through a 32-bit
    // integer on the way.
    CFNumber big(Variant(int64_t(5000000000)));
    EXPECT_EQ(big.Int64Value(), 5000000000);
    EXPECT_EQ(big.DoubleValue(), 5e9);
    EXPECT_EQ(CFNumber(Variant(1.5)).DoubleValue(), 1.5);

    // A Boolean, a text and an empty variant are refused, even a text that reads as a number.
    for (const Variant& bad : {Variant(true), Variant(std::string("5")), Variant()})
        EXPECT_THROW(CFNumber{bad}, TypeMismatchException);

    // Made without a variant, the number has no object: conversions give 0, and Value gives the
    // empty variant, which tells it apart from a stored 0.
    CFNumber none;
    EXPECT_EQ(none.IntegerValue(), 0);
    EXPECT_EQ(none.Int64Value(), 0);
    EXPECT_EQ(none.DoubleValue(), 0);
    EXPECT_EQ(none.Type(), 0);
    EXPECT_FALSE(none.IsFloat());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none.Value()));
}

TEST(CFNumber, InexactConversionGivesNoValue)
{
    // A 16-bit number comes back widened to a 32-bit integer.
    int16_t v = 300;
    CFNumber n(PlatformCF::CFNumberCreate(nullptr, PlatformCF::kCFNumberSInt16Type, &v), true);
    EXPECT_EQ(n.Value(), Variant(int32_t(300)));
    // 1e20 is beyond the 64-bit integer range and must stay a double.
    CFNumber huge(Variant(1e20));
    EXPECT_EQ(huge.Value(), Variant(1e20));
    // The single set bit is number 40, above the low 32 bits, so the 32-bit reading is 0 while
    // Value still gives the full number.
    int64_t wide = 1LL << 40;
    CFNumber tooWide(PlatformCF::CFNumberCreate(nullptr, PlatformCF::kCFNumberLongLongType, &wide), true);
    EXPECT_EQ(tooWide.Value(), Variant(wide));
    EXPECT_EQ(tooWide.IntegerValue(), 0); // what the platform leaves: the low 32 bits
}

TEST(CFNumber, SpecialValuesAreKept)
{
    ASSERT_NE(CFNumber::NaN(), nullptr);
    // This compares pointers: each call returns the same kept object. The value itself needs
    // isnan, as NaN is unequal even to itself.
    EXPECT_EQ(CFNumber::NaN(), CFNumber::NaN());
    EXPECT_TRUE(std::isnan(CFNumber::NaN()->DoubleValue()));
    EXPECT_TRUE(CFNumber::NaN()->IsFloat());
    EXPECT_EQ(CFNumber::PositiveInfinity()->DoubleValue(), HUGE_VAL);
    EXPECT_EQ(CFNumber::NegativeInfinity()->DoubleValue(), -HUGE_VAL);
}

TEST(CFData, BlocksInAndOut)
{
    // An empty block makes a real object with no bytes, while a null block makes a wrapper without
    // an object; both read as size 0.
    MemoryBlock empty(0);
    CFData e(&empty);
    EXPECT_FALSE(e.IsNULL());
    EXPECT_EQ(e.Data().Size(), 0u);
    CFData none(static_cast<const MemoryBlock*>(nullptr));
    EXPECT_TRUE(none.IsNULL());
    EXPECT_EQ(none.Data().Size(), 0u);

    MemoryBlock bytes = MemoryBlock::FromString("\x01\x02\x03");
    CFData d(&bytes);
    MemoryBlock first = d.Data();
    first.SetUInt8(0, 9);
    EXPECT_EQ(d.Data(), bytes); // every read is a new copy

    // The mutable copy has its own bytes, so the changes below must not show in the source.
    CFMutableData copy(&d);
    copy.Append("ab");
    // An empty text and a null pointer both add nothing, even when a length of 5 comes with the
    // null.
    copy.Append("");
    copy.Append(nullptr, 5);
    // The literal is split because a and b are hex digits and would otherwise be read as part of
    // the escape before them.
    EXPECT_EQ(copy.Data().ToString(), std::string("\x01\x02\x03" "ab"));
    EXPECT_EQ(d.Data(), bytes);
    const uint8_t two[] = {7, 8};
    // Takes out one byte at offset 1 and puts two in: 01 02 03 a b becomes 01 07 08 03 a b.
    copy.Replace(1, 1, two, 2);
    EXPECT_EQ(copy.Data().ToString(), std::string("\x01\x07\x08\x03" "ab"));
    // With nothing to insert, Replace deletes: the first three of six bytes go and 03 a b stays.
    copy.Replace(0, 3, nullptr, 0);
    EXPECT_EQ(copy.Data().ToString(), std::string("\x03" "ab"));
    // The range starts inside the three bytes but runs past their end. It is refused as a whole,
    // not cut to fit, so the last byte stays.
    copy.Delete(2, 100); // outside the data: nothing
    EXPECT_EQ(copy.Data().Size(), 3u);

    EXPECT_EQ(CFMutableData(static_cast<const CFData*>(nullptr)).Data().Size(), 0u);
    EXPECT_FALSE(CFMutableData::Create()->IsNULL());
}

TEST(CFArray, BoundsAndCopies)
{
    CFArray empty(std::vector<std::shared_ptr<CFType>>{});
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_THROW(empty.Value(0), OutOfBoundsException);

    auto one = std::make_shared<CFString>("one");
    auto two = MakeCFNumber(int64_t(2));
    // A null element is refused when the array is built, just as Append refuses it below.
    EXPECT_THROW(CFArray({one, nullptr}), NilObjectException);

    CFMutableArray list(0);
    list.Append(one);
    list.Append(two);
    // One count belongs to the wrapper and one to the array.
    EXPECT_EQ(one->RefCount(), 2); // the array keeps its own retain
    // With two elements the valid indexes are 0 and 1, so these are the nearest wrong ones on
    // either side.
    for (int32_t bad : {-1, 2})
        EXPECT_THROW(list.Value(bad), OutOfBoundsException) << bad;
    // Setting at the index just past the end does not append; growing the list takes Append.
    EXPECT_THROW(list.SetValue(2, one), OutOfBoundsException);
    EXPECT_THROW(list.Append(nullptr), NilObjectException);

    // The clone is an immutable array with its own list of elements, so replacing element 0 in the
    // source leaves "one" in the clone.
    auto clone = list.Clone();
    EXPECT_EQ(typeid(*clone), typeid(CFArray));
    list.SetValue(0, two);
    EXPECT_EQ(std::dynamic_pointer_cast<CFString>(clone->Value(0))->StringValue(), "one");
    EXPECT_EQ(std::dynamic_pointer_cast<CFNumber>(list.Value(0))->Int64Value(), 2);
    EXPECT_EQ(CFArray().Count(), 0);
}

TEST(CFDictionary, PairsCopiesAndEmptyDictionaries)
{
    auto k1 = std::make_shared<CFString>("a");
    auto k2 = MakeCFNumber(int64_t(2));
    auto v = std::make_shared<CFString>("value");
    // Two keys with three values: the counts must match, and the mismatch is reported as out of
    // bounds.
    EXPECT_THROW(CFDictionary({k1, k2}, {v, v, v}), OutOfBoundsException);
    EXPECT_THROW(CFDictionary({k1}, {nullptr}), NilObjectException);
    EXPECT_EQ(CFDictionary(std::vector<std::shared_ptr<CFType>>{}, {}).Count(), 0);

    CFDictionary d({k1, k2}, {v, v});
    EXPECT_EQ(d.Count(), 2);
    // A newly made key with the same text finds the entry, so keys match by value and not by
    // object.
    EXPECT_TRUE(d.HasKey(std::make_shared<CFString>("a")));
    EXPECT_TRUE(d.HasValue(v));
    EXPECT_EQ(d.Value(MakeCFNumber(7.0)), nullptr);
    auto keys = d.Keys();
    // The keys come back wrapped in the class of their kind, and the checks below rely on them
    // keeping the order in which they were given.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(typeid(*keys[0]), typeid(CFString));
    EXPECT_EQ(typeid(*keys[1]), typeid(CFNumber));

    CFMutableDictionary m(&d);
    m.SetValue(k1, nullptr); // no value removes nothing
    EXPECT_TRUE(m.HasKey(k1));
    m.Remove(k1);
    m.SetValue(MakeCFNumber(int64_t(3)), v);
    // The two copied pairs lose "a" and gain 3, so the count is 2 again.
    EXPECT_EQ(m.Count(), 2);
    EXPECT_TRUE(d.HasKey(k1)); // the copy changed, not the source
    m.Clear();
    EXPECT_EQ(m.Count(), 0);

    // Copying from no dictionary gives a wrapper without an object, not an empty dictionary. The
    // cast gives both list entries the same pointer type, which the loop needs.
    for (auto* none : {static_cast<CFDictionary*>(new CFMutableDictionary(static_cast<const CFDictionary*>(nullptr))),
                       new CFDictionary(static_cast<const CFDictionary*>(nullptr))}) {
        std::unique_ptr<CFDictionary> owner(none);
        EXPECT_TRUE(none->IsNULL());
        EXPECT_EQ(none->Count(), 0);
        EXPECT_TRUE(none->Keys().empty());
        EXPECT_EQ(none->Value(k1), nullptr);
        // Changes to a mutable wrapper without an object are ignored, so the count stays 0 even
        // after SetValue.
        if (auto* mutableOne = dynamic_cast<CFMutableDictionary*>(none)) {
            mutableOne->SetValue(k1, v);
            mutableOne->Clear();
            mutableOne->Remove(k1);
            EXPECT_EQ(mutableOne->Count(), 0);
        }
    }
}

TEST(CFDate, The1904EpochRoundTrip)
{
    // Framework dates count from 1904 and Core Foundation from 2001. Between them lie 97 years
    // with 25 leap days: 35430 days of 86400 seconds, or 3061152000.
    CFDate date(std::optional<FrameworkDate>(FrameworkDate{3061152000.0}));
    EXPECT_EQ(date.AbsoluteTime(), 0.0);
    EXPECT_EQ(date.ToFrameworkDate().totalSeconds, 3061152000.0);
    // The values lie on both sides of 2001; 0 becomes a negative absolute time and must still come
    // back exactly.
    for (double seconds : {0.0, 1.0, 3061152001.0, 4102444800.0}) {
        CFDate d(std::optional<FrameworkDate>(FrameworkDate{seconds}));
        EXPECT_EQ(d.ToFrameworkDate().totalSeconds, seconds);
    }
    double now = CFDate::CurrentAbsoluteTime();
    // An empty date stands for the current time; the 60 seconds allow for the time between the two
    // clock readings.
    EXPECT_NEAR(CFDate(std::optional<FrameworkDate>()).AbsoluteTime(), now, 60);
    EXPECT_NEAR(CFDate::Now()->AbsoluteTime(), now, 60);
}

TEST(CFURL, PartsAndResolution)
{
    // The closing slash matters: without it, resolving a relative address would replace "docs"
    // instead of adding to it.
    auto base = std::make_shared<CFURL>("http://example.org/docs/");
    CFURL relative(base, "a/b.txt");
    // The wrapper keeps the relative text as given, while StringValue and the parts below come
    // from the address resolved against the base.
    EXPECT_EQ(relative.RelativeURL(), "a/b.txt");
    EXPECT_EQ(relative.StringValue(), "http://example.org/docs/a/b.txt");
    ASSERT_NE(relative.BaseURL(), nullptr);
    EXPECT_EQ(relative.BaseURL()->RelativeURL(), "http://example.org/docs/");
    EXPECT_EQ(relative.Scheme(), "http");
    EXPECT_EQ(relative.NetLocation(), "example.org");
    EXPECT_TRUE(relative.IsDecomposable());
    EXPECT_EQ(relative.Path(true), "/docs/a/b.txt");

    // The space is percent-encoded in the address and decoded again in the path.
    CFURL file(std::optional<std::filesystem::path>("/tmp/x y"));
    EXPECT_EQ(file.StringValue(), "file:///tmp/x%20y");
    EXPECT_EQ(file.Path(false), "/tmp/x y");
    EXPECT_EQ(file.Item(), std::filesystem::path("/tmp/x y"));

    // A missing path and an address with a space in its host both give a wrapper without an
    // object. Its parts read as empty or null; StringValue is the exception and throws.
    for (auto* none : {new CFURL(std::optional<std::filesystem::path>()), new CFURL("http://bad host/")}) {
        std::unique_ptr<CFURL> owner(none);
        EXPECT_TRUE(none->IsNULL());
        EXPECT_EQ(none->Scheme(), "");
        EXPECT_EQ(none->NetLocation(), "");
        EXPECT_EQ(none->RelativeURL(), "");
        EXPECT_EQ(none->Path(true), "");
        EXPECT_EQ(none->AbsoluteURL(), nullptr);
        EXPECT_EQ(none->BaseURL(), nullptr);
        EXPECT_EQ(none->Item(), std::nullopt);
        EXPECT_FALSE(none->IsDecomposable());
        EXPECT_THROW(none->StringValue(), NilObjectException);
    }
}

TEST(CFURL, PathLongerThanSixtyFourKiBGivesEmptyText)
{
    // The path has 70001 characters, over the limit of 65536, and gives an empty text rather than
    // a shortened one; 40001 characters still fit.
    CFURL url(std::optional<std::filesystem::path>("/" + std::string(70000, 'a')));
    EXPECT_EQ(url.Path(false), "");
    CFURL fits(std::optional<std::filesystem::path>("/" + std::string(40000, 'a')));
    EXPECT_EQ(fits.Path(false).size(), 40001u);
}

TEST(CFBundle, SymbolLookupThroughTheSystemLibrary)
{
    auto library = CFBundle::CarbonFramework();
    EXPECT_EQ(library, CFBundle::CarbonFramework());
    EXPECT_EQ(library->Identifier(), "com.apple.Carbon");
    EXPECT_EQ(library->DataPointerNotRetained("noSuchSymbol"), nullptr);
    EXPECT_EQ(CFBundle().DataPointerNotRetained("kCFNull"), nullptr);
    // An unknown identifier gives a wrapper without an object, whereas a null URL below gives no
    // wrapper at all.
    EXPECT_TRUE(CFBundle::NewCFBundleFromID("org.example.none")->IsNULL());

    // The reference comes with a retain for the caller, who must give it back; the count falling
    // by one shows this.
    CFTypeRef app = library->StringPointerRetained("kCFPreferencesCurrentApplication");
    ASSERT_NE(app, nullptr);
    const int count = CFType::RefCount(app);
    CFType::Release(app);
    EXPECT_EQ(CFType::RefCount(app), count - 1);
    EXPECT_EQ(library->StringPointerRetained("noSuchSymbol"), nullptr);

    EXPECT_EQ(CFBundle::Application(), CFBundle::Application());
    // A missing key gives null, but the dictionary itself has an object even so.
    EXPECT_EQ(CFBundle::Application()->InfoDictionaryValue(""), nullptr);
    EXPECT_FALSE(CFBundle::Application()->InfoDictionary()->IsNULL());
    EXPECT_EQ(CFBundle::Application()->FrameworksDirectory(), nullptr);
    EXPECT_EQ(CFBundle::NewCFBundleFromURL(nullptr), nullptr);
    EXPECT_EQ(CFBundle::NewCFBundlesFromFolder(nullptr), nullptr);
    EXPECT_FALSE(CFBundle().Load());
    EXPECT_THROW(library->Resource("a", "b", "c"), RuntimeException);
}

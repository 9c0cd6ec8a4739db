/*
 * Implements the CF calls on plain reference-counted objects, and keeps the preferences in a
 * dictionary backed by a property list file. Create and Copy calls hand out a reference the caller
 * releases, while Get calls lend an object that its owner keeps. An argument that is null or of
 * the wrong kind gives null, zero, false or no effect instead of an error. Constants and bundles
 * live in K(), the preferences in D(), both for the whole run. Preference writes stay in memory
 * until CFPreferencesAppSynchronize merges them with the file and saves.
 */
#include "platform/PlatformCF.h"

#include "platform/PlatformObjects.h"
#include "platform/PlistFile.h"

#include "core/Logging.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <QString>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace PlatformCF {

namespace {

// The kind tag decides whether the cast is made, so each class must be constructed with its own
// kind. Null and a wrong kind both come back as null, and callers need only one test.
template <class T>
T* As(CFTypeRef ref, ObjectKind kind)
{
    return ref && ref->kind == kind ? static_cast<T*>(ref) : nullptr;
}

CFTypeRef Immortal(CFObject* object)
{
    object->retainCount = 1; // the run's own retain, never given back
    return object;
}

// --- numbers --------------------------------------------------------------------------------------

bool IsFloatCode(int32_t type)
{
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type || type == kCFNumberFloatType
        || type == kCFNumberDoubleType || type == kCFNumberCGFloatType;
}

// These two codes mean a 4-byte float in the caller's buffer; the other floating codes mean an
// 8-byte double.
bool IsSingleCode(int32_t type)
{
    return type == kCFNumberFloat32Type || type == kCFNumberFloatType;
}

// Width in bytes of an integer type code; the design's platform had 32-bit long, index and integer.
int IntegerWidth(int32_t type)
{
    switch (type) {
    case kCFNumberSInt8Type: case kCFNumberCharType: return 1;
    case kCFNumberSInt16Type: case kCFNumberShortType: return 2;
    case kCFNumberSInt32Type: case kCFNumberIntType: case kCFNumberLongType: case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return 4;
    case kCFNumberSInt64Type: case kCFNumberLongLongType: return 8;
    // Callers check KnownCode and IsFloatCode first, so the default branches of their own switches
    // are left with the 8-byte types.
    default: return 0;
    }
}

// Relies on the type codes being consecutive from the first to the last.
bool KnownCode(int32_t type)
{
    return type >= kCFNumberSInt8Type && type <= kCFNumberCGFloatType;
}

// An integral double that fits into 64 bits, as that integer.
bool IntegralValue(double d, int64_t& out)
{
    // -2^63 is a valid 64-bit integer and is let in, while 2^63 is one too large and is kept out.
    // The test comes before the conversion because converting a double outside the range is
    // undefined.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = int64_t(d);
    return true;
}

bool NumbersEqual(const NumberObject& a, const NumberObject& b)
{
    if (!a.isFloat && !b.isFloat)
        return a.i == b.i;
    // NaN counts as equal to NaN, unlike in plain arithmetic, so that a NaN in a collection can be
    // found again.
    if (a.isFloat && b.isFloat)
        return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
    const NumberObject& f = a.isFloat ? a : b;
    const NumberObject& n = a.isFloat ? b : a;
    int64_t v;
    // The double is turned into an integer and not the other way round. As a double,
    // 9007199254740993 would round to 9007199254740992 and wrongly equal it.
    return IntegralValue(f.d, v) && v == n.i;
}

// Numbers that are equal must hash alike whatever their type, so a double with an integral value
// is hashed as that integer: 3 and 3.0 both give 3. All NaN values share one hash because
// NumbersEqual treats them as equal.
uint32_t NumberHash(const NumberObject& n)
{
    int64_t v = n.i;
    if (n.isFloat && !IntegralValue(n.d, v)) {
        if (std::isnan(n.d))
            return 0x7FC00000u;
        uint64_t bits;
        std::memcpy(&bits, &n.d, 8);
        return uint32_t(bits ^ (bits >> 32));
    }
    return uint32_t(uint64_t(v) ^ (uint64_t(v) >> 32));
}

// Stores the value even when it does not fit, keeping its low bits, and tells by the result
// whether it survived: 300 as a one-byte integer stores 44 and returns false.
template <class T>
bool StoreInteger(int64_t v, void* out)
{
    T t = T(v);
    std::memcpy(out, &t, sizeof t);
    return int64_t(t) == v;
}

// Limits the value to the range of the type before converting, since an out-of-range conversion is
// undefined. For one byte, 1000.0 stores 127 and 2.5 stores 2, both with false; 7.0 stores 7 with
// true. NaN stores 0 with false.
template <class T>
bool StoreClamped(double d, void* out)
{
    T t;
    if (std::isnan(d))
        t = 0;
    else if (d <= double(std::numeric_limits<T>::min()))
        t = std::numeric_limits<T>::min();
    else if (d >= double(std::numeric_limits<T>::max()))
        t = std::numeric_limits<T>::max();
    else
        t = T(d);
    std::memcpy(out, &t, sizeof t);
    return std::isfinite(d) && double(t) == d;
}

// --- strings --------------------------------------------------------------------------------------

uint32_t TextHash(const std::string& s)
{
    // This is the 32-bit FNV-1a hash: each byte is mixed in first and multiplied afterwards. It
    // works on the UTF-8 bytes, so texts that CFEqual finds equal hash alike.
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::string NumberText(const NumberObject& n)
{
    if (!n.isFloat)
        return std::to_string(n.i);
    char buf[40];
    // 17 significant digits are enough to read the same double back, at the price of forms such as
    // 0.10000000000000001 for 0.1. The longest such text is well under 40 characters.
    std::snprintf(buf, sizeof buf, "%.17g", n.d);
    return buf;
}

const char* KindName(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::String: return "CFString";
    case ObjectKind::Number: return "CFNumber";
    case ObjectKind::Boolean: return "CFBoolean";
    case ObjectKind::Null: return "CFNull";
    case ObjectKind::Data: return "CFData";
    case ObjectKind::Date: return "CFDate";
    case ObjectKind::URL: return "CFURL";
    case ObjectKind::Array: return "CFArray";
    case ObjectKind::Dictionary: return "CFDictionary";
    case ObjectKind::Bundle: return "CFBundle";
    case ObjectKind::Locale: return "CFLocale";
    }
    return "";
}

// One line of text for logs and descriptions. The reference must not be null, which both callers
// check. Arrays and dictionaries give only their count, so nothing is followed into nested
// collections.
std::string Describe(CFTypeRef ref)
{
    std::string head = KindName(ref->kind);
    switch (ref->kind) {
    case ObjectKind::String: return head + " " + Quoted(static_cast<StringObject*>(ref)->text);
    case ObjectKind::Number: {
        auto* n = static_cast<NumberObject*>(ref);
        return head + " " + NumberText(*n) + " (type " + std::to_string(n->type) + ")";
    }
    case ObjectKind::Boolean: return head + (static_cast<BooleanObject*>(ref)->value ? " true" : " false");
    case ObjectKind::Data: {
        auto& bytes = static_cast<DataObject*>(ref)->bytes;
        std::string text = head + " " + std::to_string(bytes.size()) + " bytes";
        static const char* digits = "0123456789abcdef";
        if (!bytes.empty())
            text += ": ";
        // At most 32 bytes are written out: two bytes 0A FF give "CFData 2 bytes: 0aff", and
        // longer data ends in dots after the 64th digit.
        for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
        return bytes.size() > 32 ? text + "..." : text;
    }
    case ObjectKind::Date: return head + " " + NumberText(NumberObject(kCFNumberFloat64Type, static_cast<DateObject*>(ref)->at));
    case ObjectKind::URL: return head + " " + static_cast<URLObject*>(ref)->text;
    case ObjectKind::Array: return head + " count " + std::to_string(static_cast<ArrayObject*>(ref)->items.size());
    case ObjectKind::Dictionary:
        return head + " count " + std::to_string(static_cast<DictionaryObject*>(ref)->pairs.size());
    case ObjectKind::Bundle: return head + " " + static_cast<BundleObject*>(ref)->identifier;
    default: return head;
    }
}

// --- collections ----------------------------------------------------------------------------------

void Take(bool retains, CFTypeRef ref)
{
    // A collection made without retaining callbacks holds bare pointers, and whoever made it must
    // keep the items alive. Take and Drop must be called with the same flag, or the counts go
    // wrong.
    if (retains)
        CFRetain(ref);
}

void Drop(bool retains, CFTypeRef ref)
{
    if (retains)
        CFRelease(ref);
}

// Searches in order of insertion and compares by value, so another string object with the same
// text finds the pair. The pointer is good only until pairs are added or removed.
DictionaryObject::Pair* FindPair(DictionaryObject* d, CFTypeRef key)
{
    for (auto& p : d->pairs)
        if (CFEqual(p.key, key))
            return &p;
    return nullptr;
}

// The copy is shallow: it shares the keys and values with the source and follows the same
// retaining rule. Pairs are added directly because CFDictionarySetValue would refuse a copy that
// is not mutable.
DictionaryObject* NewDictionaryLike(const DictionaryObject* from, bool mutableOne)
{
    auto* d = new DictionaryObject(from->retainsKeys, from->retainsValues, mutableOne);
    for (auto& p : from->pairs) {
        Take(d->retainsKeys, p.key);
        Take(d->retainsValues, p.value);
        d->pairs.push_back(p);
    }
    return d;
}

// --- constants and bundles ------------------------------------------------------------------------

struct Constants {
    CFTypeRef trueObject = Immortal(new BooleanObject(true));
    CFTypeRef falseObject = Immortal(new BooleanObject(false));
    CFTypeRef nullObject = Immortal(new CFObject(ObjectKind::Null));
    CFTypeRef nan = Immortal(new NumberObject(kCFNumberFloat64Type, std::numeric_limits<double>::quiet_NaN()));
    CFTypeRef positiveInfinity = Immortal(new NumberObject(kCFNumberFloat64Type, HUGE_VAL));
    CFTypeRef negativeInfinity = Immortal(new NumberObject(kCFNumberFloat64Type, -HUGE_VAL));
    // A plain number and not an object: the seconds from the start of 1904 to the start of 2001,
    // 35430 days of 86400 seconds.
    double interval1904 = 3061152000.0;
    CFTypeRef currentApplication = Immortal(new StringObject("kCFPreferencesCurrentApplication", false));
    CFCallBacks arrayCallbacks, keyCallbacks, valueCallbacks;
    CFTypeRef locale = Immortal(new CFObject(ObjectKind::Locale));
    BundleObject* library = nullptr;
    BundleObject* main = nullptr;
};

std::string ExecutablePath()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// Never destroyed: wrappers and the preferences store may still use them while the program ends.
Constants& K()
{
    // Runs once, at the first use. Nothing in here may call K(), since that would enter the
    // initialisation again while it is running.
    static Constants& k = *[] {
        auto* made = new Constants;
        Constants& c = *made;
        auto* lib = new BundleObject("com.apple.Carbon");
        // The table holds addresses of the fields, so a lookup gives a pointer to the variable and
        // the caller reads the object or number through it. The Constants object must therefore
        // stay where it is.
        lib->symbols = {
            {"kCFBooleanTrue", &c.trueObject}, {"kCFBooleanFalse", &c.falseObject}, {"kCFNull", &c.nullObject},
            {"kCFNumberNaN", &c.nan}, {"kCFNumberPositiveInfinity", &c.positiveInfinity},
            {"kCFNumberNegativeInfinity", &c.negativeInfinity},
            {"kCFAbsoluteTimeIntervalSince1904", &c.interval1904},
            {"kCFPreferencesCurrentApplication", &c.currentApplication},
            {"kCFTypeArrayCallBacks", &c.arrayCallbacks}, {"kCFTypeDictionaryKeyCallBacks", &c.keyCallbacks},
            {"kCFTypeDictionaryValueCallBacks", &c.valueCallbacks},
        };
        c.library = static_cast<BundleObject*>(Immortal(lib));
        auto* main = new BundleObject("");
        std::filesystem::path exe = ExecutablePath();
        if (!exe.empty()) {
            main->folder = exe.parent_path().string();
            main->executable = exe.string();
        }
        // An empty dictionary, so that a lookup in the main bundle's information finds no value
        // but still has a dictionary to ask.
        main->info = new DictionaryObject(true, true, false);
        c.main = static_cast<BundleObject*>(Immortal(main));
        return made;
    }();
    return k;
}

CFTypeRef FileURL(const std::string& path, bool directory)
{
    if (path.empty())
        return nullptr;
    std::string text = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
    if (directory && text.back() != '/')
        text += '/';
    return new URLObject(text, nullptr);
}

// --- the preferences domain -----------------------------------------------------------------------

struct Domain {
    std::string folderOverride;
    DictionaryObject* values = nullptr;
    // The file's values are among values (those written since stay over them).
    bool read = false;
    // The program reads the file itself, off the main thread: a use before that gives what this
    // run wrote and the defaults, and never waits for the file.
    bool readOnRequest = false;
    // Set by a write and cleared by a save that covered the latest write, so it means memory holds
    // something the file may not.
    bool pending = false;
    // Counts the writes, so that a save knows whether one came in while it wrote.
    uint64_t writes = 0;
    // One read or save of the file at a time: a save that wrote an older state last would lose
    // what the other saved.
    CriticalSection fileLock;
    // Why the last synchronisation failed; empty after one that succeeded.
    std::string problem;
};

Domain& D()
{
    static Domain& d = *new Domain;
    return d;
}

bool IsCurrentApplication(CFTypeRef id)
{
    return id && CFEqual(id, K().currentApplication);
}

// Reads the file into the domain; a value written before it was read stays over the file's.
// False when the read was given up: the domain then stays unread.
bool ReadIntoDomain()
{
    // Both the reading calls and the save come here with fileLock held, as this function does not
    // take it.
    Domain& d = D();
    const std::string file = PreferencesFile();
    std::string problem;
    CFTypeRef loaded = PlistFile::Read(file, problem);
    // A read that was given up says nothing about the file, so its result is thrown away before
    // the domain or the file is touched, and a later call can try again.
    if (BlockingCall::GivenUp()) {
        CFRelease(loaded);
        return false;
    }
    if (!problem.empty()) {
        // Kept aside, so the next save does not overwrite what the user may still want back.
        const std::string aside = file + ".broken";
        const bool kept =
            BlockingCall::OnPath(file, [aside](const char* from, void*) { return ::rename(from, aside.c_str()); }) == 0;
        Logging::LogProblem("Preferences could not be read: " + problem + (kept ? "; kept as " + aside : ""));
    }
    if (!d.values)
        d.values = new DictionaryObject(true, true, true);
    // Merges only keys not held yet. If the run has set A to 2 and the file holds A as 1 and B as
    // 5, the domain ends with A as 2 and B as 5. Content that is not a dictionary adds nothing.
    if (auto* stored = As<DictionaryObject>(loaded, ObjectKind::Dictionary)) {
        for (auto& pair : stored->pairs)
            if (!FindPair(d.values, pair.key))
                CFDictionarySetValue(d.values, pair.key, pair.value);
    }
    // The domain's dictionary has retained what it took over, so the merged values outlive this
    // release.
    CFRelease(loaded);
    // Set after a damaged file too, so the same problem is not met and logged at each use.
    d.read = true;
    // Saves given up in a copy that has ended since may have left their files beside it.
    PlistFile::RemoveLeftovers(file);
    return true;
}

// Gives the dictionary behind the preference calls, never null. Its first use may read the file
// and wait for the lock, unless reading was left to the program by ReadPreferencesOnRequest.
DictionaryObject* LoadedDomain()
{
    Domain& d = D();
    if (!d.read && !d.readOnRequest) {
        CriticalSectionLock lock(d.fileLock);
        // Tested again under the lock, because another thread may have finished the read while
        // this one waited.
        if (!d.read)
            ReadIntoDomain();
    }
    if (!d.values)
        d.values = new DictionaryObject(true, true, true);
    return d.values;
}

} // namespace

// --- every object ---------------------------------------------------------------------------------

CFObject::~CFObject() = default;

// Lends one of two shared objects, so the caller must retain it to give it away as its own.
CFTypeRef SharedBoolean(bool value)
{
    return value ? K().trueObject : K().falseObject;
}

// Passes null through and returns its argument, so a function can retain and return in one step,
// as CFPreferencesCopyAppValue does even when it found no value.
CFTypeRef CFRetain(CFTypeRef ref)
{
    if (ref)
        ++ref->retainCount;
    return ref;
}

// The release that brings the count to zero deletes the object, so the reference must not be used
// after the caller's own last release. Null is accepted, and cleanup code needs no test.
void CFRelease(CFTypeRef ref)
{
    if (ref && --ref->retainCount == 0)
        delete ref;
}

CFIndex CFGetRetainCount(CFTypeRef ref)
{
    return ref ? ref->retainCount : 0;
}

// Compares by content within one kind. Objects of different kinds are never equal, so the boolean
// true does not equal the number 1. Two null references are equal, which the comparison of URL
// bases relies on.
bool CFEqual(CFTypeRef a, CFTypeRef b)
{
    if (a == b)
        return true;
    if (!a || !b || a->kind != b->kind)
        return false;
    switch (a->kind) {
    case ObjectKind::String: return static_cast<StringObject*>(a)->text == static_cast<StringObject*>(b)->text;
    case ObjectKind::Number: return NumbersEqual(*static_cast<NumberObject*>(a), *static_cast<NumberObject*>(b));
    case ObjectKind::Boolean: return static_cast<BooleanObject*>(a)->value == static_cast<BooleanObject*>(b)->value;
    case ObjectKind::Data: return static_cast<DataObject*>(a)->bytes == static_cast<DataObject*>(b)->bytes;
    case ObjectKind::Date: return static_cast<DateObject*>(a)->at == static_cast<DateObject*>(b)->at;
    case ObjectKind::URL: {
        auto* x = static_cast<URLObject*>(a);
        auto* y = static_cast<URLObject*>(b);
        // Text and base are compared separately, so a relative URL differs from the absolute one
        // it resolves to.
        return x->text == y->text && CFEqual(x->base, y->base);
    }
    case ObjectKind::Array: {
        auto& x = static_cast<ArrayObject*>(a)->items;
        auto& y = static_cast<ArrayObject*>(b)->items;
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!CFEqual(x[i], y[i]))
                return false;
        return true;
    }
    case ObjectKind::Dictionary: {
        auto* x = static_cast<DictionaryObject*>(a);
        auto* y = static_cast<DictionaryObject*>(b);
        // Keys are unique within a dictionary, so equal counts and a match for each pair of x are
        // enough; the reverse need not be checked. The order of the pairs does not matter.
        if (x->pairs.size() != y->pairs.size())
            return false;
        for (auto& p : x->pairs) {
            auto* q = FindPair(y, p.key);
            if (!q || !CFEqual(p.value, q->value))
                return false;
        }
        return true;
    }
    default: return false; // null, bundles and locales are single objects: equal only to themselves
    }
}

// Keeps the rule that equal objects have equal hashes; unequal ones may collide. Collections hash
// to their count alone, so all arrays of three items give 3, and a URL's base is left out. Single
// objects use their address.
uint32_t CFHash(CFTypeRef ref)
{
    if (!ref)
        return 0;
    switch (ref->kind) {
    case ObjectKind::String: return TextHash(static_cast<StringObject*>(ref)->text);
    case ObjectKind::Number: return NumberHash(*static_cast<NumberObject*>(ref));
    case ObjectKind::Boolean: return static_cast<BooleanObject*>(ref)->value ? 1 : 0;
    case ObjectKind::Data: {
        auto& b = static_cast<DataObject*>(ref)->bytes;
        return TextHash(std::string(b.begin(), b.end()));
    }
    case ObjectKind::Date: return NumberHash(NumberObject(kCFNumberFloat64Type, static_cast<DateObject*>(ref)->at));
    case ObjectKind::URL: return TextHash(static_cast<URLObject*>(ref)->text);
    case ObjectKind::Array: return uint32_t(static_cast<ArrayObject*>(ref)->items.size());
    case ObjectKind::Dictionary: return uint32_t(static_cast<DictionaryObject*>(ref)->pairs.size());
    default: return uint32_t(reinterpret_cast<uintptr_t>(ref) >> 4);
    }
}

void CFShow(CFTypeRef ref)
{
    if (ref)
        Seams::Log(Seams::LogLevel::Debug, Describe(ref));
}

CFTypeRef CFCopyDescription(CFTypeRef ref)
{
    return ref ? new StringObject(Describe(ref), false) : nullptr;
}

// The type identifier is the number of the object kind, which lets the ...GetTypeID calls below
// answer without an object. Null gives 0.
CFTypeID CFGetTypeID(CFTypeRef ref)
{
    return ref ? CFTypeID(ref->kind) : 0;
}

CFTypeRef CFCopyTypeIDDescription(CFTypeID id)
{
    // Depends on String being the first kind and Locale the last. A kind added between them needs
    // a name in KindName, because substr(2), which drops the "CF", throws on an empty text.
    if (id < CFTypeID(ObjectKind::String) || id > CFTypeID(ObjectKind::Locale))
        return nullptr;
    std::string name = KindName(ObjectKind(id));
    return new StringObject(name.substr(2), false);
}

CFTypeID CFArrayGetTypeID() { return CFTypeID(ObjectKind::Array); }
CFTypeID CFBooleanGetTypeID() { return CFTypeID(ObjectKind::Boolean); }
CFTypeID CFBundleGetTypeID() { return CFTypeID(ObjectKind::Bundle); }
CFTypeID CFDataGetTypeID() { return CFTypeID(ObjectKind::Data); }
CFTypeID CFDateGetTypeID() { return CFTypeID(ObjectKind::Date); }
CFTypeID CFDictionaryGetTypeID() { return CFTypeID(ObjectKind::Dictionary); }
CFTypeID CFNullGetTypeID() { return CFTypeID(ObjectKind::Null); }
CFTypeID CFNumberGetTypeID() { return CFTypeID(ObjectKind::Number); }
CFTypeID CFStringGetTypeID() { return CFTypeID(ObjectKind::String); }
CFTypeID CFURLGetTypeID() { return CFTypeID(ObjectKind::URL); }
CFTypeID CFLocaleGetTypeID() { return CFTypeID(ObjectKind::Locale); }

// --- strings --------------------------------------------------------------------------------------

CFTypeRef CFStringCreateWithText(const std::string& utf8)
{
    return new StringObject(utf8, false);
}

// Returns a copy. A reference that is not a string gives the same empty text as an empty string
// does.
std::string CFStringGetText(CFTypeRef str)
{
    auto* s = As<StringObject>(str, ObjectKind::String);
    return s ? s->text : std::string();
}

CFTypeRef CFStringCreateMutable(void*, CFIndex maxLength)
{
    auto* s = new StringObject("", true);
    s->maxLength = maxLength > 0 ? maxLength : 0;
    return s;
}

// Does nothing unless the target is a mutable string and the other a string. Appending a string to
// itself doubles it.
void CFStringAppend(CFTypeRef mutableString, CFTypeRef appended)
{
    auto* s = As<StringObject>(mutableString, ObjectKind::String);
    auto* a = As<StringObject>(appended, ObjectKind::String);
    if (s && s->isMutable && a)
        s->text += a->text;
}

CFTypeRef CFLocaleGetSystem()
{
    return K().locale;
}

// The locale only has to be present: the conversion is the same for any. It covers all of Unicode
// and can change the length, as when "ß" becomes "SS".
void CFStringUppercase(CFTypeRef mutableString, CFTypeRef locale)
{
    auto* s = As<StringObject>(mutableString, ObjectKind::String);
    if (s && s->isMutable && locale)
        s->text = QString::fromStdString(s->text).toUpper().toStdString();
}

void CFStringLowercase(CFTypeRef mutableString, CFTypeRef locale)
{
    auto* s = As<StringObject>(mutableString, ObjectKind::String);
    if (s && s->isMutable && locale)
        s->text = QString::fromStdString(s->text).toLower().toStdString();
}

// --- booleans, numbers ----------------------------------------------------------------------------

bool CFBooleanGetValue(CFTypeRef boolean)
{
    auto* b = As<BooleanObject>(boolean, ObjectKind::Boolean);
    return b && b->value;
}

CFTypeRef CFNumberCreate(void*, int32_t type, const void* value)
{
    // The type code tells how many bytes are read at value, so the caller's variable must have
    // that width. The bytes are copied with memcpy, which puts no demand on their alignment.
    if (!value || !KnownCode(type))
        return nullptr;
    if (IsFloatCode(type)) {
        if (IsSingleCode(type)) {
            float f;
            std::memcpy(&f, value, 4);
            return new NumberObject(type, double(f));
        }
        double d;
        std::memcpy(&d, value, 8);
        return new NumberObject(type, d);
    }
    int64_t v = 0;
    // The narrow types are signed, so a single byte 0xFF becomes -1 in the 64-bit value that is
    // kept.
    switch (IntegerWidth(type)) {
    case 1: { int8_t t; std::memcpy(&t, value, 1); v = t; break; }
    case 2: { int16_t t; std::memcpy(&t, value, 2); v = t; break; }
    case 4: { int32_t t; std::memcpy(&t, value, 4); v = t; break; }
    default: std::memcpy(&v, value, 8); break;
    }
    return new NumberObject(type, v);
}

// Converts to the requested type and returns true only when nothing was lost. The converted value
// is written even with false, once the arguments themselves were accepted, so the buffer must have
// the width of the requested type and may hold an approximation.
bool CFNumberGetValue(CFTypeRef number, int32_t type, void* value)
{
    auto* n = As<NumberObject>(number, ObjectKind::Number);
    if (!n || !value || !KnownCode(type))
        return false;
    if (IsFloatCode(type)) {
        double d = n->isFloat ? n->d : double(n->i);
        // An integer is exact if it comes back unchanged from the double: 9007199254740993 comes
        // back as 9007199254740992 and is not. The range test keeps the conversion back defined,
        // since the largest integers round up to 2^63.
        bool exact = n->isFloat || (std::fabs(d) < 9223372036854775808.0 && int64_t(d) == n->i);
        if (IsSingleCode(type)) {
            float f = float(d);
            std::memcpy(value, &f, 4);
            // 0.5 fits a float and gives true, 0.1 does not. NaN needs a test of its own because
            // it never compares equal to itself.
            return exact && (std::isnan(d) || double(f) == d);
        }
        std::memcpy(value, &d, 8);
        return exact;
    }
    // Floating values are held at the limits of the type, while integers below keep their low
    // bits: for one byte, 300.0 stores 127 and the integer 300 stores 44.
    if (n->isFloat) {
        switch (IntegerWidth(type)) {
        case 1: return StoreClamped<int8_t>(n->d, value);
        case 2: return StoreClamped<int16_t>(n->d, value);
        case 4: return StoreClamped<int32_t>(n->d, value);
        default: return StoreClamped<int64_t>(n->d, value);
        }
    }
    switch (IntegerWidth(type)) {
    case 1: return StoreInteger<int8_t>(n->i, value);
    case 2: return StoreInteger<int16_t>(n->i, value);
    case 4: return StoreInteger<int32_t>(n->i, value);
    default: return StoreInteger<int64_t>(n->i, value);
    }
}

bool CFNumberIsFloatType(CFTypeRef number)
{
    auto* n = As<NumberObject>(number, ObjectKind::Number);
    return n && n->isFloat;
}

int32_t CFNumberGetType(CFTypeRef number)
{
    auto* n = As<NumberObject>(number, ObjectKind::Number);
    return n ? n->type : 0;
}

// --- data -----------------------------------------------------------------------------------------

CFTypeRef CFDataCreate(void*, const uint8_t* bytes, CFIndex length)
{
    // Copies the bytes. A null pointer or a length of zero or less gives empty data, not null.
    auto* d = new DataObject(false);
    if (bytes && length > 0)
        d->bytes.assign(bytes, bytes + length);
    return d;
}

CFIndex CFDataGetLength(CFTypeRef data)
{
    auto* d = As<DataObject>(data, ObjectKind::Data);
    return d ? CFIndex(d->bytes.size()) : 0;
}

void CFDataGetBytes(CFTypeRef data, CFIndex start, CFIndex length, uint8_t* buffer)
{
    auto* d = As<DataObject>(data, ObjectKind::Data);
    // A range that does not lie wholly inside the data leaves the buffer untouched. The sum is
    // formed in size_t, so two large values cannot overflow into a negative one.
    if (!d || !buffer || start < 0 || length < 0 || size_t(start) + size_t(length) > d->bytes.size())
        return;
    std::memcpy(buffer, d->bytes.data() + start, size_t(length));
}

CFTypeRef CFDataCreateMutable(void*, CFIndex)
{
    return new DataObject(true);
}

// The bytes are duplicated, so changes to the copy do not reach the source, which may be
// immutable.
CFTypeRef CFDataCreateMutableCopy(void*, CFIndex, CFTypeRef data)
{
    auto* from = As<DataObject>(data, ObjectKind::Data);
    if (!from)
        return nullptr;
    auto* d = new DataObject(true);
    d->bytes = from->bytes;
    return d;
}

// Byte ranges outside the data are refused: nothing is read or written past its end.
namespace {
// With 10 bytes, start 8 allows length 2 but not 3. Start 10 with length 0 passes as well, which
// is how a replacement can insert at the end.
DataObject* MutableData(CFTypeRef data, CFIndex start, CFIndex length)
{
    auto* d = As<DataObject>(data, ObjectKind::Data);
    if (!d || !d->isMutable || start < 0 || length < 0 || size_t(start) + size_t(length) > d->bytes.size())
        return nullptr;
    return d;
}
} // namespace

void CFDataAppendBytes(CFTypeRef data, const uint8_t* bytes, CFIndex length)
{
    // The empty range fits any data, so this checks only the kind and that the object is mutable.
    auto* d = MutableData(data, 0, 0);
    if (d && bytes && length > 0)
        d->bytes.insert(d->bytes.end(), bytes, bytes + length);
}

void CFDataDeleteBytes(CFTypeRef data, CFIndex start, CFIndex length)
{
    if (auto* d = MutableData(data, start, length))
        d->bytes.erase(d->bytes.begin() + start, d->bytes.begin() + start + length);
}

void CFDataReplaceBytes(CFTypeRef data, CFIndex start, CFIndex length, const uint8_t* bytes, CFIndex newLength)
{
    auto* d = MutableData(data, start, length);
    if (!d || newLength < 0 || (newLength > 0 && !bytes))
        return;
    // Copied first because the new bytes may lie in the data being changed, where the erase would
    // move them.
    std::vector<uint8_t> with(bytes, bytes + newLength);
    d->bytes.erase(d->bytes.begin() + start, d->bytes.begin() + start + length);
    d->bytes.insert(d->bytes.begin() + start, with.begin(), with.end());
}

// --- dates ----------------------------------------------------------------------------------------

CFTypeRef CFDateCreate(void*, CFAbsoluteTime at)
{
    return new DateObject(at);
}

// Gives 0 for anything but a date, which is also the valid time of the epoch itself.
CFAbsoluteTime CFDateGetAbsoluteTime(CFTypeRef date)
{
    auto* d = As<DateObject>(date, ObjectKind::Date);
    return d ? d->at : 0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    using namespace std::chrono;
    double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    // Moves the epoch from 1970 to 2001, 11323 days of 86400 seconds later; times before 2001 are
    // negative.
    return unixSeconds - 978307200.0;
}

// --- URLs -----------------------------------------------------------------------------------------

CFTypeRef CFURLCreateWithString(void*, CFTypeRef string, CFTypeRef baseURL)
{
    auto* s = As<StringObject>(string, ObjectKind::String);
    if (!s)
        return nullptr;
    // Strict parsing refuses malformed text where Qt would otherwise repair it. The text is kept
    // as given, relative or not, and is joined with its base only when a call asks for the
    // resolved form.
    QUrl url(QString::fromStdString(s->text), QUrl::StrictMode);
    if (!url.isValid() || s->text.empty())
        return nullptr;
    return new URLObject(s->text, As<URLObject>(baseURL, ObjectKind::URL));
}

CFTypeRef CFURLCreateWithFileSystemPath(void*, CFTypeRef path, int32_t, bool isDirectory)
{
    auto* s = As<StringObject>(path, ObjectKind::String);
    if (!s || s->text.empty() || s->text.find('\0') != std::string::npos)
        return nullptr;
    // A relative path is completed from the current working directory, and "/a/../b" becomes "/b"
    // by text alone, without following links. Whether it is a folder is taken from the caller; the
    // disk is not asked.
    std::filesystem::path p = std::filesystem::absolute(s->text).lexically_normal();
    return FileURL(p.string(), isDirectory);
}

CFTypeRef CFURLCopyScheme(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u)
        return nullptr;
    // Taken from the resolved address, so a relative URL gives the scheme of its base, and null
    // when neither has one.
    QString scheme = u->Resolved().scheme();
    return scheme.isEmpty() ? nullptr : new StringObject(scheme.toStdString(), false);
}

CFTypeRef CFURLCopyNetLocation(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u)
        return nullptr;
    QString location = u->Resolved().authority(QUrl::FullyEncoded);
    return location.isEmpty() ? nullptr : new StringObject(location.toStdString(), false);
}

// Creates a new URL that no longer needs a base.
CFTypeRef CFURLCopyAbsoluteURL(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u)
        return nullptr;
    return new URLObject(u->Resolved().toString(QUrl::FullyEncoded).toStdString(), nullptr);
}

bool CFURLCanBeDecomposed(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u)
        return false;
    QUrl r = u->Resolved();
    // For a URL, false remains only when it has a scheme but neither a path nor an authority.
    return r.isRelative() || !r.path().isEmpty() || !r.authority().isEmpty();
}

bool CFURLGetFileSystemRepresentation(CFTypeRef url, bool resolveAgainstBase, uint8_t* buffer, CFIndex size)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u || !buffer || size <= 0)
        return false;
    // Without resolving, a relative URL gives just the path in its own text, not a full path.
    QUrl r = resolveAgainstBase ? u->Resolved() : QUrl(QString::fromStdString(u->text));
    std::string path = r.isLocalFile() ? r.toLocalFile().toStdString() : r.path(QUrl::FullyDecoded).toStdString();
    // The terminating zero needs room too: a path of 10 bytes requires a size of at least 11. A
    // path that does not fit is not cut short; the buffer is left alone.
    if (path.size() >= size_t(size))
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFTypeRef CFURLGetBaseURL(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    return u ? u->base : nullptr;
}

// The string object is made at the first call and kept with the URL, so repeated calls lend the
// same object and the caller does not release it.
CFTypeRef CFURLGetString(CFTypeRef url)
{
    auto* u = As<URLObject>(url, ObjectKind::URL);
    if (!u)
        return nullptr;
    if (!u->string)
        u->string = new StringObject(u->text, false);
    return u->string;
}

// --- arrays ---------------------------------------------------------------------------------------

CFTypeRef CFArrayCreate(void*, const CFTypeRef* values, CFIndex count, const CFCallBacks* callbacks)
{
    // Without callbacks the array does not retain its items. A null list gives an empty array
    // whatever the count.
    auto* a = new ArrayObject(callbacks && callbacks->retains, false);
    for (CFIndex i = 0; values && i < count; ++i) {
        Take(a->retains, values[i]);
        a->items.push_back(values[i]);
    }
    return a;
}

CFTypeRef CFArrayCreateCopy(void*, CFTypeRef array)
{
    auto* from = As<ArrayObject>(array, ObjectKind::Array);
    if (!from)
        return nullptr;
    // The callbacks are passed on to match the source, so a copy of a retaining array keeps its
    // items alive by itself.
    return CFArrayCreate(nullptr, from->items.data(), CFIndex(from->items.size()),
                         from->retains ? &K().arrayCallbacks : nullptr);
}

CFTypeRef CFArrayCreateMutable(void*, CFIndex, const CFCallBacks* callbacks)
{
    return new ArrayObject(callbacks && callbacks->retains, true);
}

CFIndex CFArrayGetCount(CFTypeRef array)
{
    auto* a = As<ArrayObject>(array, ObjectKind::Array);
    return a ? CFIndex(a->items.size()) : 0;
}

CFTypeRef CFArrayGetValueAtIndex(CFTypeRef array, CFIndex index)
{
    auto* a = As<ArrayObject>(array, ObjectKind::Array);
    if (!a || index < 0 || size_t(index) >= a->items.size())
        return nullptr;
    return a->items[size_t(index)];
}

// An index equal to the count appends: with three items, index 3 adds a fourth and index 4 is
// ignored. Null values are refused.
void CFArraySetValueAtIndex(CFTypeRef array, CFIndex index, CFTypeRef value)
{
    auto* a = As<ArrayObject>(array, ObjectKind::Array);
    if (!a || !a->isMutable || !value || index < 0 || size_t(index) > a->items.size())
        return;
    // Retained before the old item is dropped. If both are the same object and the array holds its
    // last reference, the other order would delete it.
    Take(a->retains, value);
    if (size_t(index) == a->items.size()) {
        a->items.push_back(value);
        return;
    }
    Drop(a->retains, a->items[size_t(index)]);
    a->items[size_t(index)] = value;
}

void CFArrayAppendValue(CFTypeRef array, CFTypeRef value)
{
    // The count is the index just past the end. Something that is not an array gives 0 here and is
    // refused by the call itself.
    CFArraySetValueAtIndex(array, CFArrayGetCount(array), value);
}

// --- dictionaries ---------------------------------------------------------------------------------

CFTypeRef CFDictionaryCreate(void*, const CFTypeRef* keys, const CFTypeRef* values, CFIndex count,
                             const CFCallBacks* keyCallbacks, const CFCallBacks* valueCallbacks)
{
    // Starts out mutable so that the pairs can go through CFDictionarySetValue, and is closed
    // afterwards. For a duplicate key the later value wins, and pairs with a null key or value are
    // skipped.
    auto* d = new DictionaryObject(keyCallbacks && keyCallbacks->retains,
                                   valueCallbacks && valueCallbacks->retains, true);
    for (CFIndex i = 0; keys && values && i < count; ++i)
        CFDictionarySetValue(d, keys[i], values[i]);
    d->isMutable = false;
    return d;
}

CFTypeRef CFDictionaryCreateCopy(void*, CFTypeRef dict)
{
    auto* from = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    return from ? NewDictionaryLike(from, false) : nullptr;
}

CFTypeRef CFDictionaryCreateMutable(void*, CFIndex, const CFCallBacks* keyCallbacks,
                                    const CFCallBacks* valueCallbacks)
{
    return new DictionaryObject(keyCallbacks && keyCallbacks->retains, valueCallbacks && valueCallbacks->retains,
                                true);
}

CFTypeRef CFDictionaryCreateMutableCopy(void*, CFIndex, CFTypeRef dict)
{
    auto* from = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    return from ? NewDictionaryLike(from, true) : nullptr;
}

// Lends the value. When the key is missing, the variable is not written, so callers set it to null
// beforehand if they use it without looking at the result.
bool CFDictionaryGetValueIfPresent(CFTypeRef dict, CFTypeRef key, CFTypeRef* value)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    auto* p = d && key ? FindPair(d, key) : nullptr;
    if (p && value)
        *value = p->value;
    return p != nullptr;
}

bool CFDictionaryContainsKey(CFTypeRef dict, CFTypeRef key)
{
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

bool CFDictionaryContainsValue(CFTypeRef dict, CFTypeRef value)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    if (!d || !value)
        return false;
    for (auto& p : d->pairs)
        if (CFEqual(p.value, value))
            return true;
    return false;
}

// Either list may be null; the other must have room for CFDictionaryGetCount entries. Position i
// in both belongs to the same pair, and the objects are lent, not retained.
void CFDictionaryGetKeysAndValues(CFTypeRef dict, CFTypeRef* keys, CFTypeRef* values)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    if (!d)
        return;
    for (size_t i = 0; i < d->pairs.size(); ++i) {
        if (keys)
            keys[i] = d->pairs[i].key;
        if (values)
            values[i] = d->pairs[i].value;
    }
}

CFIndex CFDictionaryGetCount(CFTypeRef dict)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    return d ? CFIndex(d->pairs.size()) : 0;
}

void CFDictionaryRemoveAllValues(CFTypeRef dict)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    if (d && d->isMutable)
        d->Clear();
}

void CFDictionaryRemoveValue(CFTypeRef dict, CFTypeRef key)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    if (!d || !d->isMutable || !key)
        return;
    for (auto it = d->pairs.begin(); it != d->pairs.end(); ++it) {
        if (CFEqual(it->key, key)) {
            // The pair leaves the list before its objects are released, so a release that destroys
            // one finds no pointer to it here. The given key may be the stored one, so it is not
            // used after this.
            auto pair = *it;
            d->pairs.erase(it);
            Drop(d->retainsKeys, pair.key);
            Drop(d->retainsValues, pair.value);
            return;
        }
    }
}

void CFDictionarySetValue(CFTypeRef dict, CFTypeRef key, CFTypeRef value)
{
    auto* d = As<DictionaryObject>(dict, ObjectKind::Dictionary);
    if (!d || !d->isMutable || !key || !value)
        return;
    // Retained before the old value is dropped, so that setting the same object again cannot
    // delete it.
    Take(d->retainsValues, value);
    // When an equal key exists, its own key object stays in place and only the value changes; the
    // new key is then not retained.
    if (auto* p = FindPair(d, key)) {
        Drop(d->retainsValues, p->value);
        p->value = value;
        return;
    }
    Take(d->retainsKeys, key);
    d->pairs.push_back({key, value});
}

// --- bundles --------------------------------------------------------------------------------------

CFTypeRef CFBundleGetMainBundle()
{
    return K().main;
}

CFTypeRef CFBundleGetBundleWithIdentifier(CFTypeRef identifier)
{
    // Only the library bundle can be found this way. An argument that is not a string counts as an
    // empty identifier.
    return CFStringGetText(identifier) == K().library->identifier ? K().library : nullptr;
}

// Bundles on disk are a feature of the other platform; there are none here.
CFTypeRef CFBundleCreate(void*, CFTypeRef) { return nullptr; }
CFTypeRef CFBundleCreateBundlesFromDirectory(void*, CFTypeRef, CFTypeRef) { return nullptr; }

CFTypeRef CFBundleCopyBundleURL(CFTypeRef bundle)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    return b ? FileURL(b->folder, true) : nullptr;
}

CFTypeRef CFBundleCopyExecutableURL(CFTypeRef bundle)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    return b ? FileURL(b->executable, false) : nullptr;
}

CFTypeRef CFBundleCopyResourcesDirectoryURL(CFTypeRef bundle)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    if (!b || b->folder.empty())
        return nullptr;
    // The error code form reports a folder that cannot be examined as missing instead of throwing.
    std::error_code ec;
    std::filesystem::path resources = std::filesystem::path(b->folder) / "Resources";
    return std::filesystem::is_directory(resources, ec) ? FileURL(resources.string(), true) : nullptr;
}

CFTypeRef CFBundleCopyPrivateFrameworksURL(CFTypeRef) { return nullptr; }

CFTypeRef CFBundleGetInfoDictionary(CFTypeRef bundle)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    return b ? b->info : nullptr;
}

CFTypeRef CFBundleGetIdentifier(CFTypeRef bundle)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    if (!b || b->identifier.empty())
        return nullptr;
    // Made once and kept with the bundle, which lends it at each call.
    if (!b->identifierString)
        b->identifierString = new StringObject(b->identifier, false);
    return b->identifierString;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFTypeRef bundle, CFTypeRef key)
{
    CFTypeRef value = nullptr;
    // A missing bundle gives a null dictionary, which the lookup takes as not found, and value
    // stays null.
    CFDictionaryGetValueIfPresent(CFBundleGetInfoDictionary(bundle), key, &value);
    return value;
}

// Returns the address of the constant's variable, not its value. For kCFBooleanTrue that is a
// pointer to the object reference, for kCFAbsoluteTimeIntervalSince1904 a pointer to a double.
void* CFBundleGetDataPointerForName(CFTypeRef bundle, CFTypeRef symbolName)
{
    auto* b = As<BundleObject>(bundle, ObjectKind::Bundle);
    if (!b)
        return nullptr;
    auto it = b->symbols.find(CFStringGetText(symbolName));
    return it == b->symbols.end() ? nullptr : it->second;
}

bool CFBundleLoadExecutable(CFTypeRef bundle)
{
    // There is nothing to load, so any bundle reports success.
    return As<BundleObject>(bundle, ObjectKind::Bundle) != nullptr;
}

// --- preferences ----------------------------------------------------------------------------------

CFTypeRef CFPreferencesCopyAppValue(CFTypeRef key, CFTypeRef applicationID)
{
    if (!IsCurrentApplication(applicationID) || !key)
        return nullptr;
    CFTypeRef value = nullptr;
    CFDictionaryGetValueIfPresent(LoadedDomain(), key, &value);
    // The dictionary only lends the value. The extra retain makes it the caller's, so it survives
    // a later write of the same key.
    return CFRetain(value);
}

void CFPreferencesSetAppValue(CFTypeRef key, CFTypeRef value, CFTypeRef applicationID)
{
    if (!IsCurrentApplication(applicationID) || !key)
        return;
    // A null value removes the key. Either way only memory changes here.
    if (value)
        CFDictionarySetValue(LoadedDomain(), key, value);
    else
        CFDictionaryRemoveValue(LoadedDomain(), key);
    // Marked for saving even when the new value equals the old one. The counter tells a save
    // already under way that its snapshot is out of date.
    D().pending = true;
    ++D().writes;
}

bool CFPreferencesAppSynchronize(CFTypeRef applicationID)
{
    if (!IsCurrentApplication(applicationID))
        return false;
    Domain& d = D();
    // With nothing to save, the call succeeds without taking the lock or touching the file.
    if (!d.pending)
        return true;
    // Behind another read or save of the file, which may hang on its medium: given up as a call of
    // its own would be, and then no failure to tell.
    CriticalSectionLock lock(d.fileLock, BlockingCall::Question());
    if (!lock.Held())
        return false;
    if (!d.pending)
        return true; // saved by the save this one waited for
    std::string problem;
    const std::string file = PreferencesFile();
    // The file's other values are read first: a save of this run's values alone would lose them.
    if (!d.read && !ReadIntoDomain())
        problem = file + " was not read, and a save would have lost the values it holds";
    // Taken before the snapshot. A write that slips in between is then at worst saved twice, and
    // not mistaken for saved.
    const uint64_t writesSaved = d.writes;
    if (problem.empty()) {
        // The domain as it stands now goes to the file; a write made while the file is written
        // leaves the domain unsaved.
        CFTypeRef snapshot = CFDictionaryCreateCopy(nullptr, LoadedDomain());
        // Works on a copy, so writes made while the file is written do not change what goes into
        // it.
        PlistFile::WriteAtomically(file, snapshot, problem);
        CFRelease(snapshot);
    }
    if (!problem.empty()) {
        Seams::Log(Seams::LogLevel::Error, "The preferences could not be saved: " + problem);
        // Pending stays set on a failure, so the next synchronisation tries again.
        d.problem = problem;
        return false;
    }
    // If the count was 7 at the snapshot and is 8 now, one write is missing from the file and the
    // domain stays pending.
    d.pending = d.writes != writesSaved;
    d.problem.clear();
    return true;
}

// Reads the file unless that was done already. False means that the wait for the lock or the read
// itself was given up, and the call may be repeated.
bool ReadPreferences()
{
    Domain& d = D();
    CriticalSectionLock lock(d.fileLock, BlockingCall::Question());
    return lock.Held() && (d.read || ReadIntoDomain());
}

// Has to be set before the first use of a preference, since otherwise that use reads the file
// itself.
void ReadPreferencesOnRequest(bool onRequest)
{
    D().readOnRequest = onRequest;
}

bool PreferencesRead()
{
    return D().read;
}

// Forgets the values in memory, including writes not yet saved, so anything worth keeping must be
// synchronised first. The next use reads the file in the new folder.
void SetPreferencesFolder(const std::string& folder)
{
    Domain& d = D();
    d.folderOverride = folder;
    CFRelease(d.values);
    d.values = nullptr;
    d.read = false;
    d.pending = false;
}

std::string PreferencesProblem()
{
    return D().problem;
}

std::string PreferencesFolder()
{
    // A folder that was set comes first, then an absolute XDG_CONFIG_HOME, then .config in the
    // home folder from HOME or from the user database. If none is known, base stays empty and the
    // result is a relative path.
    if (!D().folderOverride.empty())
        return D().folderOverride;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg && xdg[0] == '/') // the XDG rules ignore a relative setting
        base = xdg;
    else if (const char* home = std::getenv("HOME"))
        base = std::filesystem::path(home) / ".config";
    else if (const passwd* pw = getpwuid(getuid()))
        base = std::filesystem::path(pw->pw_dir) / ".config";
    return (base / "Dravik").string();
}

std::string PreferencesFile()
{
    // Worked out anew at each call, so a changed folder takes effect at once.
    return (std::filesystem::path(PreferencesFolder()) / "Dravik.plist").string();
}

} // namespace PlatformCF

#pragma once
// Our own small reference-counted object layer, standing in for the property-list objects the
// design was written against: strings, numbers, booleans, the null object, data, dates, URLs,
// arrays, dictionaries, bundles (and the system locale), with retain counts, value equality, hash
// and descriptions, plus the per-user preferences domain of the running application.
//
// Rules every caller relies on: a function named Create or Copy hands out one retain that the
// caller owns; a function named Get lends its result. A count of zero frees the object. The
// boolean, null and special-number constants live for the whole run.
//
// The object layer reaches most of these functions by name through PlatformSymbols, so a missing
// function can be told apart from a failing one.

#include <cstdint>
#include <string>

namespace PlatformCF {

struct CFObject;
using CFTypeRef = CFObject*;
using CFTypeID = uint32_t;
using CFIndex = int32_t;
using CFAbsoluteTime = double;

// Number type codes.
enum : int32_t {
    kCFNumberSInt8Type = 1, kCFNumberSInt16Type = 2, kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5, kCFNumberFloat64Type = 6, kCFNumberCharType = 7, kCFNumberShortType = 8,
    kCFNumberIntType = 9, kCFNumberLongType = 10, kCFNumberLongLongType = 11, kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13, kCFNumberCFIndexType = 14, kCFNumberNSIntegerType = 15,
    kCFNumberCGFloatType = 16
};

// A collection made with these retains what it takes in; one made with none only borrows.
struct CFCallBacks {
    bool retains = true;
};

// --- every object ---------------------------------------------------------------------------------
CFTypeRef CFRetain(CFTypeRef ref);
void CFRelease(CFTypeRef ref);
CFIndex CFGetRetainCount(CFTypeRef ref);
bool CFEqual(CFTypeRef a, CFTypeRef b);
uint32_t CFHash(CFTypeRef ref);
void CFShow(CFTypeRef ref);
CFTypeRef CFCopyDescription(CFTypeRef ref);
CFTypeID CFGetTypeID(CFTypeRef ref);
CFTypeRef CFCopyTypeIDDescription(CFTypeID id);

CFTypeID CFArrayGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFBundleGetTypeID();
CFTypeID CFDataGetTypeID();
CFTypeID CFDateGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFNullGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFStringGetTypeID();
CFTypeID CFURLGetTypeID();
CFTypeID CFLocaleGetTypeID();

// --- strings (UTF-8 inside); the two conversions are the framework's text <-> platform string ----
CFTypeRef CFStringCreateWithText(const std::string& utf8);
std::string CFStringGetText(CFTypeRef str); // empty text for none
CFTypeRef CFStringCreateMutable(void* allocator, CFIndex maxLength);
void CFStringAppend(CFTypeRef mutableString, CFTypeRef appended);
CFTypeRef CFLocaleGetSystem();
void CFStringUppercase(CFTypeRef mutableString, CFTypeRef locale);
void CFStringLowercase(CFTypeRef mutableString, CFTypeRef locale);

// --- booleans, numbers ----------------------------------------------------------------------------
bool CFBooleanGetValue(CFTypeRef boolean);
CFTypeRef CFNumberCreate(void* allocator, int32_t type, const void* value);
bool CFNumberGetValue(CFTypeRef number, int32_t type, void* value);
bool CFNumberIsFloatType(CFTypeRef number);
int32_t CFNumberGetType(CFTypeRef number);

// --- data -----------------------------------------------------------------------------------------
CFTypeRef CFDataCreate(void* allocator, const uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFTypeRef data);
void CFDataGetBytes(CFTypeRef data, CFIndex start, CFIndex length, uint8_t* buffer);
CFTypeRef CFDataCreateMutable(void* allocator, CFIndex capacity);
CFTypeRef CFDataCreateMutableCopy(void* allocator, CFIndex capacity, CFTypeRef data);
void CFDataAppendBytes(CFTypeRef data, const uint8_t* bytes, CFIndex length);
void CFDataDeleteBytes(CFTypeRef data, CFIndex start, CFIndex length);
void CFDataReplaceBytes(CFTypeRef data, CFIndex start, CFIndex length, const uint8_t* bytes, CFIndex newLength);

// --- dates (seconds since 1 January 2001 GMT) -----------------------------------------------------
CFTypeRef CFDateCreate(void* allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFTypeRef date);
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

// --- URLs -----------------------------------------------------------------------------------------
CFTypeRef CFURLCreateWithString(void* allocator, CFTypeRef string, CFTypeRef baseURL);
CFTypeRef CFURLCreateWithFileSystemPath(void* allocator, CFTypeRef path, int32_t pathStyle, bool isDirectory);
CFTypeRef CFURLCopyScheme(CFTypeRef url);
CFTypeRef CFURLCopyNetLocation(CFTypeRef url);
CFTypeRef CFURLCopyAbsoluteURL(CFTypeRef url);
bool CFURLCanBeDecomposed(CFTypeRef url);
bool CFURLGetFileSystemRepresentation(CFTypeRef url, bool resolveAgainstBase, uint8_t* buffer, CFIndex size);
CFTypeRef CFURLGetBaseURL(CFTypeRef url);
CFTypeRef CFURLGetString(CFTypeRef url);

// --- arrays and dictionaries ----------------------------------------------------------------------
CFTypeRef CFArrayCreate(void* allocator, const CFTypeRef* values, CFIndex count, const CFCallBacks* callbacks);
CFTypeRef CFArrayCreateCopy(void* allocator, CFTypeRef array);
CFTypeRef CFArrayCreateMutable(void* allocator, CFIndex capacity, const CFCallBacks* callbacks);
CFIndex CFArrayGetCount(CFTypeRef array);
CFTypeRef CFArrayGetValueAtIndex(CFTypeRef array, CFIndex index);
void CFArraySetValueAtIndex(CFTypeRef array, CFIndex index, CFTypeRef value);
void CFArrayAppendValue(CFTypeRef array, CFTypeRef value);

CFTypeRef CFDictionaryCreate(void* allocator, const CFTypeRef* keys, const CFTypeRef* values, CFIndex count,
                             const CFCallBacks* keyCallbacks, const CFCallBacks* valueCallbacks);
CFTypeRef CFDictionaryCreateCopy(void* allocator, CFTypeRef dict);
CFTypeRef CFDictionaryCreateMutable(void* allocator, CFIndex capacity, const CFCallBacks* keyCallbacks,
                                    const CFCallBacks* valueCallbacks);
CFTypeRef CFDictionaryCreateMutableCopy(void* allocator, CFIndex capacity, CFTypeRef dict);
bool CFDictionaryGetValueIfPresent(CFTypeRef dict, CFTypeRef key, CFTypeRef* value);
bool CFDictionaryContainsKey(CFTypeRef dict, CFTypeRef key);
bool CFDictionaryContainsValue(CFTypeRef dict, CFTypeRef value);
void CFDictionaryGetKeysAndValues(CFTypeRef dict, CFTypeRef* keys, CFTypeRef* values);
CFIndex CFDictionaryGetCount(CFTypeRef dict);
void CFDictionaryRemoveAllValues(CFTypeRef dict);
void CFDictionaryRemoveValue(CFTypeRef dict, CFTypeRef key);
void CFDictionarySetValue(CFTypeRef dict, CFTypeRef key, CFTypeRef value);

// --- bundles --------------------------------------------------------------------------------------
// Two bundles exist: the system library ("com.apple.Carbon"), which exports the data constants by
// name, and the running program's own folder.
CFTypeRef CFBundleGetMainBundle();
CFTypeRef CFBundleGetBundleWithIdentifier(CFTypeRef identifier);
CFTypeRef CFBundleCreate(void* allocator, CFTypeRef url);
CFTypeRef CFBundleCreateBundlesFromDirectory(void* allocator, CFTypeRef folderURL, CFTypeRef bundleType);
CFTypeRef CFBundleCopyBundleURL(CFTypeRef bundle);
CFTypeRef CFBundleCopyExecutableURL(CFTypeRef bundle);
CFTypeRef CFBundleCopyResourcesDirectoryURL(CFTypeRef bundle);
CFTypeRef CFBundleCopyPrivateFrameworksURL(CFTypeRef bundle);
CFTypeRef CFBundleGetInfoDictionary(CFTypeRef bundle);
CFTypeRef CFBundleGetIdentifier(CFTypeRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFTypeRef bundle, CFTypeRef key);
void* CFBundleGetDataPointerForName(CFTypeRef bundle, CFTypeRef symbolName);
bool CFBundleLoadExecutable(CFTypeRef bundle);

// --- preferences of the running application -------------------------------------------------------
// The domain lives in memory and persists as an XML property list, "Dravik.plist" in the
// preferences folder; synchronising writes it atomically.
CFTypeRef CFPreferencesCopyAppValue(CFTypeRef key, CFTypeRef applicationID);
void CFPreferencesSetAppValue(CFTypeRef key, CFTypeRef value, CFTypeRef applicationID);
bool CFPreferencesAppSynchronize(CFTypeRef applicationID);
// Why the last synchronisation failed (the file and the system's reason); empty after a success.
// A synchronisation of a domain whose file was not read yet reads it first, and fails when that
// read is given up: the file's values would be lost.
std::string PreferencesProblem();

// The file is read at the first use of the domain, unless the program asked to read it itself
// (off the main thread: a file that hangs must not stop the windows). Until then a use gives
// what this run wrote, and the defaults. Reading keeps the values written before over the file's.
// False when the read was given up (Abort): the domain stays unread.
bool ReadPreferences();
void ReadPreferencesOnRequest(bool onRequest);
bool PreferencesRead();

// $XDG_CONFIG_HOME/Dravik, else ~/.config/Dravik, unless set here. Setting it (tests, or the
// relaunched root copy) also forgets the domain held in memory, so the next read loads the file.
void SetPreferencesFolder(const std::string& folder);
std::string PreferencesFolder();
std::string PreferencesFile();

} // namespace PlatformCF

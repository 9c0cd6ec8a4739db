/*
 * Resolves a platform function from its name and library at run time. A table built once pairs
 * each exported name with a type-erased pointer, and a separate set of hidden names is consulted
 * on top of it, so hiding a function never alters the table. Lookup reads both on each call, which
 * lets a change made through SetHidden take effect at the very next lookup.
 */
#include "platform/PlatformSymbols.h"

#include "platform/PlatformCF.h"

#include "framework/RuntimeException.h"

#include <map>
#include <set>
#include <utility>

namespace PlatformSymbols {

namespace {

using Key = std::pair<std::string, std::string>; // library, function

// The stringized name must match the one CF_BY_NAME passes: CFHash is filed under
// {"Carbon.framework", "CFHash"}. The cast drops the signature, so a caller has to cast back to
// the function's exact type before calling.
#define CF_EXPORT(fn) {{"Carbon.framework", #fn}, reinterpret_cast<Function>(&PlatformCF::fn)}

// Never destroyed: wrappers held in statics release their objects while the program ends.
const std::map<Key, Function>& Table()
{
    // A function declared in PlatformCF.h but not listed here, such as CFDateCreate, counts as not
    // found.
    static const auto& table = *new std::map<Key, Function>{
        CF_EXPORT(CFRetain), CF_EXPORT(CFRelease), CF_EXPORT(CFGetRetainCount), CF_EXPORT(CFEqual),
        CF_EXPORT(CFHash), CF_EXPORT(CFShow), CF_EXPORT(CFCopyDescription),
        CF_EXPORT(CFBooleanGetValue),
        CF_EXPORT(CFNumberCreate), CF_EXPORT(CFNumberGetValue), CF_EXPORT(CFNumberIsFloatType),
        CF_EXPORT(CFNumberGetType),
        CF_EXPORT(CFDataCreate), CF_EXPORT(CFDataGetLength), CF_EXPORT(CFDataGetBytes),
        CF_EXPORT(CFDataCreateMutable), CF_EXPORT(CFDataCreateMutableCopy), CF_EXPORT(CFDataAppendBytes),
        CF_EXPORT(CFDataDeleteBytes), CF_EXPORT(CFDataReplaceBytes),
        CF_EXPORT(CFURLCreateWithString), CF_EXPORT(CFURLCopyScheme), CF_EXPORT(CFURLCopyNetLocation),
        CF_EXPORT(CFURLCopyAbsoluteURL), CF_EXPORT(CFURLCanBeDecomposed),
        CF_EXPORT(CFURLGetFileSystemRepresentation), CF_EXPORT(CFURLGetBaseURL), CF_EXPORT(CFURLGetString),
        CF_EXPORT(CFArrayCreate), CF_EXPORT(CFArrayCreateCopy), CF_EXPORT(CFArrayGetValueAtIndex),
        CF_EXPORT(CFArrayGetCount),
        CF_EXPORT(CFDictionaryCreate), CF_EXPORT(CFDictionaryCreateCopy),
        CF_EXPORT(CFDictionaryGetValueIfPresent), CF_EXPORT(CFDictionaryContainsKey),
        CF_EXPORT(CFDictionaryContainsValue), CF_EXPORT(CFDictionaryGetKeysAndValues),
        CF_EXPORT(CFDictionaryGetCount), CF_EXPORT(CFDictionaryCreateMutable),
        CF_EXPORT(CFDictionaryCreateMutableCopy), CF_EXPORT(CFDictionaryRemoveAllValues),
        CF_EXPORT(CFDictionaryRemoveValue), CF_EXPORT(CFDictionarySetValue),
        CF_EXPORT(CFBundleGetMainBundle), CF_EXPORT(CFBundleGetBundleWithIdentifier), CF_EXPORT(CFBundleCreate),
        CF_EXPORT(CFBundleCreateBundlesFromDirectory), CF_EXPORT(CFBundleCopyBundleURL),
        CF_EXPORT(CFBundleCopyExecutableURL), CF_EXPORT(CFBundleCopyResourcesDirectoryURL),
        CF_EXPORT(CFBundleCopyPrivateFrameworksURL), CF_EXPORT(CFBundleGetInfoDictionary),
        CF_EXPORT(CFBundleGetIdentifier), CF_EXPORT(CFBundleGetDataPointerForName),
        CF_EXPORT(CFPreferencesAppSynchronize),
    };
    return table;
}

std::set<std::string>& Hidden()
{
    // Left undestroyed like the table, since lookups made while the program ends read this set
    // too.
    static auto& hidden = *new std::set<std::string>;
    return hidden;
}

} // namespace

Function Lookup(const std::string& function, const std::string& library)
{
    auto it = Table().find({library, function});
    // Hidden names carry no library, and a hidden function raises the same exception as an unknown
    // one.
    if (it == Table().end() || Hidden().count(function))
        throw FunctionNotFoundException("Function \"" + function + "\" not found in library \"" + library + "\"");
    return it->second;
}

// Hiding is not counted: after two hides, one call with false restores the function. Pointers
// fetched earlier keep working.
void SetHidden(const std::string& function, bool hidden)
{
    if (hidden)
        Hidden().insert(function);
    else
        Hidden().erase(function);
}

} // namespace PlatformSymbols

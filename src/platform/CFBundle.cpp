/*
 * Wraps platform bundles and finds the data symbols they export. Accessors such as URL and
 * Identifier answer null or empty on a wrapper without reference, which matters because
 * NewCFBundleFromID can return one. References from platform calls named Copy or Create are taken
 * as owned, those named Get as borrowed, with MainBundle adding a retain of its own.
 * CarbonDataPointer ties the parts together: it takes the shared Carbon bundle and asks it for a
 * symbol's address.
 */
#include "platform/CFBundle.h"

#include "platform/CFArray.h"
#include "platform/CFDictionary.h"
#include "platform/CFString.h"
#include "platform/CFURL.h"
#include "platform/PlatformSymbols.h"

#include "framework/RuntimeException.h"

namespace CoreFoundation {

namespace {

// A URL the platform hands over (owned), or no object when it gives none.
std::shared_ptr<CFURL> OwnedURL(PlatformCF::CFTypeRef url)
{
    return url ? std::make_shared<CFURL>(url, true) : nullptr;
}

// A shared object made at the first call; the flag is set first, so a failed first call leaves
// no object for the rest of the run.
template <class Make>
std::shared_ptr<CFBundle> Once(bool& asked, std::shared_ptr<CFBundle>& stored, Make make)
{
    if (!asked) {
        asked = true;
        stored = make();
    }
    return stored;
}

} // namespace

std::shared_ptr<CFURL> CFBundle::ExecutableFile() const
{
    return IsNULL() ? nullptr : OwnedURL(CF_BY_NAME(CFBundleCopyExecutableURL)(Reference()));
}

std::shared_ptr<CFURL> CFBundle::Resource(const std::string&, const std::string&, const std::string&) const
{
    throw RuntimeException();
}

std::shared_ptr<CFURL> CFBundle::ResourcesDirectory() const
{
    return IsNULL() ? nullptr : OwnedURL(CF_BY_NAME(CFBundleCopyResourcesDirectoryURL)(Reference()));
}

std::shared_ptr<CFDictionary> CFBundle::InfoDictionary() const
{
    if (IsNULL())
        return nullptr;
    // The dictionary belongs to the bundle, so the wrapper must not take ownership.
    return std::make_shared<CFDictionary>(CF_BY_NAME(CFBundleGetInfoDictionary)(Reference()), false);
}

std::shared_ptr<CFURL> CFBundle::FrameworksDirectory() const
{
    return IsNULL() ? nullptr : OwnedURL(CF_BY_NAME(CFBundleCopyPrivateFrameworksURL)(Reference()));
}

std::shared_ptr<CFType> CFBundle::InfoDictionaryValue(const std::string& key) const
{
    if (IsNULL() || key.empty())
        return nullptr;
    CFString name(key);
    PlatformCF::CFTypeRef value = PlatformCF::CFBundleGetValueForInfoDictionaryKey(Reference(), name.Reference());
    return value ? NewObject(value, false, 0) : nullptr;
}

// Gives the address of the symbol itself, not what is stored there. A constant that is a struct,
// such as kCFTypeArrayCallBacks, is used at that address; one that is an object reference, such as
// kCFBooleanTrue, must be read through it once more.
void* CFBundle::DataPointerNotRetained(const std::string& symbol) const
{
    if (IsNULL())
        return nullptr;
    CFString name(symbol);
    return PlatformCF::CFBundleGetDataPointerForName(Reference(), name.Reference());
}

PlatformCF::CFTypeRef CFBundle::StringPointerRetained(const std::string& symbol) const
{
    if (IsNULL())
        return nullptr;
    CFString name(symbol);
    void* address = CF_BY_NAME(CFBundleGetDataPointerForName)(Reference(), name.Reference());
    // Only for symbols that hold an object reference: a struct's first bytes would be taken for
    // one. The caller owns the added retain and has to release it.
    return address ? PlatformCF::CFRetain(*static_cast<PlatformCF::CFTypeRef*>(address)) : nullptr;
}

bool CFBundle::Load()
{
    return !IsNULL() && PlatformCF::CFBundleLoadExecutable(Reference());
}

std::shared_ptr<CFURL> CFBundle::URL() const
{
    return IsNULL() ? nullptr : OwnedURL(CF_BY_NAME(CFBundleCopyBundleURL)(Reference()));
}

std::string CFBundle::Identifier() const
{
    if (IsNULL())
        return {};
    // The text is copied out while the temporary wrapper still lives, so the result does not
    // depend on the bundle.
    return CFString(CF_BY_NAME(CFBundleGetIdentifier)(Reference()), false).StringValue();
}

CFTypeID CFBundle::ClassID()
{
    static const CFTypeID id(PlatformCF::CFBundleGetTypeID());
    return id;
}

std::shared_ptr<CFBundle> CFBundle::CarbonFramework()
{
    static bool asked = false;
    static std::shared_ptr<CFBundle> stored;
    // A bundle that is not found is still stored, as a wrapper without reference, and is not
    // looked up again; symbol lookups then give null for the rest of the run.
    return Once(asked, stored, [] { return NewCFBundleFromID("com.apple.Carbon"); });
}

std::shared_ptr<CFBundle> CFBundle::Application()
{
    static bool asked = false;
    static std::shared_ptr<CFBundle> stored;
    return Once(asked, stored, [] { return MainBundle(); });
}

std::shared_ptr<CFBundle> CFBundle::MainBundle()
{
    auto bundle = std::make_shared<CFBundle>();
    if (PlatformCF::CFTypeRef main = CF_BY_NAME(CFBundleGetMainBundle)()) {
        bundle->Constructor(main, true);
        bundle->Retain(); // the main bundle is lent: this is the wrapper's own retain
    }
    return bundle;
}

std::shared_ptr<CFBundle> CFBundle::NewCFBundleFromID(const std::string& identifier)
{
    CFString id(identifier);
    auto bundle = std::make_shared<CFBundle>();
    bundle->Constructor(CF_BY_NAME(CFBundleGetBundleWithIdentifier)(id.Reference()), false);
    return bundle;
}

std::shared_ptr<CFBundle> CFBundle::NewCFBundleFromURL(const std::shared_ptr<CFURL>& url)
{
    // Two failures look different to the caller: no usable URL gives no object, while a URL the
    // platform can make no bundle from gives a wrapper whose IsNULL is true.
    if (!url || url->IsNULL())
        return nullptr;
    auto bundle = std::make_shared<CFBundle>();
    bundle->Constructor(CF_BY_NAME(CFBundleCreate)(nullptr, url->Reference()), true);
    return bundle;
}

std::shared_ptr<CFArray> CFBundle::NewCFBundlesFromFolder(const std::shared_ptr<CFURL>& url)
{
    if (!url || url->IsNULL())
        return nullptr;
    // The last null sets no filter on the bundle type.
    PlatformCF::CFTypeRef array = CF_BY_NAME(CFBundleCreateBundlesFromDirectory)(nullptr, url->Reference(), nullptr);
    return array ? std::make_shared<CFArray>(array, true) : nullptr;
}

void* CarbonDataPointer(const std::string& symbol)
{
    auto library = CFBundle::CarbonFramework();
    // Reached when the first lookup threw and left nothing stored. A missing framework or symbol
    // does not throw here but gives a null address, which callers have to test.
    if (!library)
        throw NilObjectException();
    return library->DataPointerNotRetained(symbol);
}

} // namespace CoreFoundation

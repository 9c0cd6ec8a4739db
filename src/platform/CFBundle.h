#pragma once
// A platform bundle. Its work here is the symbol lookup: the other wrappers find the platform's
// exported constants by name in the system library's bundle (CarbonFramework).

#include "platform/CFType.h"

#include <memory>
#include <string>

namespace CoreFoundation {

class CFArray;
class CFDictionary;
class CFURL;

class CFBundle : public CFType {
public:
    CFBundle() = default; // holds no reference
    CFBundle(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }

    CFTypeID Event_ClassID() const override { return ClassID(); }
    virtual std::shared_ptr<CFURL> ExecutableFile() const;
    // Not supported by the platform: always raises RuntimeException.
    virtual std::shared_ptr<CFURL> Resource(const std::string& name, const std::string& type,
                                            const std::string& folder) const;
    virtual std::shared_ptr<CFURL> ResourcesDirectory() const;
    virtual std::shared_ptr<CFDictionary> InfoDictionary() const;
    virtual std::shared_ptr<CFURL> FrameworksDirectory() const;
    virtual std::shared_ptr<CFType> InfoDictionaryValue(const std::string& key) const;
    // The address of the named data symbol, or null; nothing is retained.
    virtual void* DataPointerNotRetained(const std::string& symbol) const;
    // The platform string stored at the named symbol, with one retain for the caller; none when absent.
    virtual PlatformCF::CFTypeRef StringPointerRetained(const std::string& symbol) const;
    virtual bool Load();

    std::shared_ptr<CFURL> URL() const;
    std::string Identifier() const;

    static CFTypeID ClassID();
    // The system library's bundle, made once; all symbol lookups go through it.
    static std::shared_ptr<CFBundle> CarbonFramework();
    // The program's own bundle, made once.
    static std::shared_ptr<CFBundle> Application();
    // A new wrapper of the program's own bundle, owning one retain of it.
    static std::shared_ptr<CFBundle> MainBundle();
    static std::shared_ptr<CFBundle> NewCFBundleFromID(const std::string& identifier);
    static std::shared_ptr<CFBundle> NewCFBundleFromURL(const std::shared_ptr<CFURL>& url);
    static std::shared_ptr<CFArray> NewCFBundlesFromFolder(const std::shared_ptr<CFURL>& url);
};

// The address of a data symbol of the system library (null when it exports none of that name);
// NilObjectException when the library's bundle could not be made.
void* CarbonDataPointer(const std::string& symbol);

} // namespace CoreFoundation

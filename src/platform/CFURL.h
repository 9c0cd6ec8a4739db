#pragma once
// A platform URL: its parts, its string and its file-system path.

#include "platform/CFType.h"

#include <filesystem>
#include <optional>

namespace CoreFoundation {

class CFURL : public CFType {
public:
    CFURL() = default; // holds no reference
    CFURL(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    explicit CFURL(const std::string& text);
    explicit CFURL(const char* text) : CFURL(std::string(text)) {}
    // No item: no reference.
    explicit CFURL(const std::optional<std::filesystem::path>& item);
    // A text the platform rejects leaves the wrapper without reference.
    CFURL(const std::shared_ptr<CFURL>& base, const std::string& text);

    CFTypeID Event_ClassID() const override { return ClassID(); }
    virtual std::string Scheme() const;
    virtual std::string NetLocation() const;
    virtual std::shared_ptr<CFURL> AbsoluteURL() const;
    virtual bool IsDecomposable() const;
    // The file-system path; empty when there is none or it needs more than 64 KiB.
    virtual std::string Path(bool resolveAgainstBase) const;

    std::shared_ptr<CFURL> BaseURL() const;
    std::optional<std::filesystem::path> Item() const;
    // The string as given, relative to the base.
    std::string RelativeURL() const;
    // The complete string, resolved against the base; NilObjectException without reference.
    std::string StringValue() const;

    static CFTypeID ClassID();
};

} // namespace CoreFoundation

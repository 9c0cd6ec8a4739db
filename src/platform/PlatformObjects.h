#pragma once
// The insides of the stand-in object layer, shared by PlatformCF and the property-list file reader.
// Nothing outside those two looks in here: everyone else holds opaque CFTypeRef values.

#include "platform/PlatformCF.h"

#include <QUrl>

#include <map>
#include <string>
#include <vector>

namespace PlatformCF {

// The numeric values are the type identifiers: fixed for the run, distinct, never 0.
enum class ObjectKind : uint32_t {
    String = 7, Number, Boolean, Null, Data, Date, URL, Array, Dictionary, Bundle, Locale
};

struct CFObject {
    explicit CFObject(ObjectKind k) : kind(k) {}
    virtual ~CFObject();
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

    const ObjectKind kind;
    int32_t retainCount = 1; // the creator's retain
};

struct StringObject : CFObject {
    StringObject(std::string t, bool m) : CFObject(ObjectKind::String), text(std::move(t)), isMutable(m) {}
    std::string text; // UTF-8
    bool isMutable;
    CFIndex maxLength = 0;
};

struct NumberObject : CFObject {
    NumberObject(int32_t t, int64_t v) : CFObject(ObjectKind::Number), type(t), isFloat(false), i(v) {}
    NumberObject(int32_t t, double v) : CFObject(ObjectKind::Number), type(t), isFloat(true), d(v) {}
    int32_t type;
    bool isFloat;
    int64_t i = 0;
    double d = 0;
};

struct BooleanObject : CFObject {
    explicit BooleanObject(bool v) : CFObject(ObjectKind::Boolean), value(v) {}
    bool value;
};

struct DataObject : CFObject {
    explicit DataObject(bool m) : CFObject(ObjectKind::Data), isMutable(m) {}
    std::vector<uint8_t> bytes;
    bool isMutable;
};

struct DateObject : CFObject {
    explicit DateObject(CFAbsoluteTime t) : CFObject(ObjectKind::Date), at(t) {}
    CFAbsoluteTime at;
};

struct URLObject : CFObject {
    URLObject(std::string t, CFTypeRef b) : CFObject(ObjectKind::URL), text(std::move(t)), base(CFRetain(b)) {}
    ~URLObject() override
    {
        CFRelease(base);
        CFRelease(string);
    }
    QUrl Resolved() const
    {
        QUrl self(QString::fromStdString(text));
        return base ? static_cast<URLObject*>(base)->Resolved().resolved(self) : self;
    }
    std::string text; // as given, relative to the base
    CFTypeRef base;
    CFTypeRef string = nullptr; // lent out by CFURLGetString
};

struct ArrayObject : CFObject {
    ArrayObject(bool r, bool m) : CFObject(ObjectKind::Array), retains(r), isMutable(m) {}
    ~ArrayObject() override
    {
        if (retains)
            for (CFTypeRef item : items)
                CFRelease(item);
    }
    std::vector<CFTypeRef> items;
    bool retains;
    bool isMutable;
};

struct DictionaryObject : CFObject {
    struct Pair {
        CFTypeRef key;
        CFTypeRef value;
    };
    DictionaryObject(bool rk, bool rv, bool m)
        : CFObject(ObjectKind::Dictionary), retainsKeys(rk), retainsValues(rv), isMutable(m) {}
    ~DictionaryObject() override { Clear(); }
    void Clear()
    {
        auto old = std::move(pairs);
        pairs.clear();
        for (auto& p : old) {
            if (retainsKeys)
                CFRelease(p.key);
            if (retainsValues)
                CFRelease(p.value);
        }
    }
    std::vector<Pair> pairs; // in the order the keys arrived
    bool retainsKeys;
    bool retainsValues;
    bool isMutable;
};

struct BundleObject : CFObject {
    explicit BundleObject(std::string id) : CFObject(ObjectKind::Bundle), identifier(std::move(id)) {}
    ~BundleObject() override
    {
        CFRelease(info);
        CFRelease(identifierString);
    }
    std::string identifier;
    std::string folder;
    std::string executable;
    std::map<std::string, void*> symbols; // exported data constants by name
    CFTypeRef info = nullptr;
    CFTypeRef identifierString = nullptr;
};

// The run's two boolean objects.
CFTypeRef SharedBoolean(bool value);

} // namespace PlatformCF

#pragma once
// The base of the object layer's wrappers. A wrapper holds one platform reference and owns exactly
// one retain on it while the reference is not null; it gives that retain back when it goes.
// Wrappers are shared (std::shared_ptr): they live while anyone holds them.

#include "platform/PlatformCF.h"

#include <cstdint>
#include <memory>
#include <string>

namespace CoreFoundation {

// A platform type identifier; 0 stands for no type.
struct CFTypeID {
    uint32_t value = 0;

    CFTypeID() = default;
    explicit CFTypeID(uint32_t v) : value(v) {}
    bool operator==(const CFTypeID&) const = default;

    // The 4-byte image: big-endian, or little-endian when asked.
    std::string StringValue(bool littleEndian) const;
    void SetStringValue(const std::string& bytes, bool littleEndian);
    void EndianSwap();
};

// A range of bytes: start and length, both signed 32-bit, in this order.
struct CFRange {
    int32_t start = 0;
    int32_t length = 0;
};
CFRange CFRangeMake(int32_t start, int32_t length);

// The wrappers whose objects the preferences store can write.
class CFPropertyList {
public:
    virtual ~CFPropertyList() = default;
    virtual PlatformCF::CFTypeRef Reference() const = 0;
};

class CFType {
public:
    CFType(); // holds no reference
    virtual ~CFType();
    CFType(const CFType&) = delete;
    CFType& operator=(const CFType&) = delete;

    // Value equality by the platform's rules; against no object, true only while this holds none.
    virtual bool Equals(const CFType* other) const;
    virtual CFTypeID TypeID() const;
    virtual int32_t RefCount() const;
    virtual uint32_t Hash() const;
    virtual void Show() const;
    // The caller's own retain and release; the wrapper keeps no account of them.
    virtual void Retain();
    virtual void Release();
    // Identity, not value: 0 when both hold the same reference, else 1 (also against no object).
    virtual int32_t Operator_Compare(const CFType* other) const;
    // Adopts ref (retaining it when borrowed) and checks its type: TypeMismatchException when the
    // reference is not of this class's kind. A refused reference is still released by the destructor.
    virtual void Constructor(PlatformCF::CFTypeRef ref, bool hasOwnership);
    virtual PlatformCF::CFTypeRef Reference() const;
    virtual bool IsNULL() const;
    explicit operator PlatformCF::CFTypeRef() const { return Reference(); }

    std::string Description() const;

    // The class's type identifier; 0 for classes without one.
    virtual CFTypeID Event_ClassID() const { return CFTypeID(); }

    // Wraps any reference in the class of its type; never returns no object. mutability: 0
    // immutable, 1 mutable arrays and dictionaries, 2 also mutable data and strings.
    static std::shared_ptr<CFType> NewObject(PlatformCF::CFTypeRef ref, bool hasOwnership, int32_t mutability);
    static void Retain(PlatformCF::CFTypeRef ref);
    static void Release(PlatformCF::CFTypeRef ref);
    static int32_t RefCount(PlatformCF::CFTypeRef ref);
    static uint32_t TypeValue(CFTypeID id);
    static std::string TypeDescription(CFTypeID id);

private:
    void AdoptNoVerify(PlatformCF::CFTypeRef ref, bool hasOwnership);
    void VerifyType() const;

    PlatformCF::CFTypeRef mRef = nullptr;
};

} // namespace CoreFoundation

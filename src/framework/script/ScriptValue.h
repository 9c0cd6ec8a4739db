#pragma once
// The types and values of the script language. The language is statically typed, so a value
// carries no type tag: the compiler knows the type of every expression and slot, and a value only
// holds the field that its type uses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class ScriptType : uint8_t {
    None, Boolean, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Double, String, Error,
    Object // a host object; the one value a script can write is Nil
};

// A type as the compiler sees it: a base type, or an array of one.
struct TypeRef {
    ScriptType base = ScriptType::None;
    bool array = false;

    TypeRef() = default;
    constexpr TypeRef(ScriptType b, bool isArray = false) : base(b), array(isArray) {}
    bool operator==(const TypeRef&) const = default;

    bool IsNone() const { return base == ScriptType::None && !array; }
    bool IsScalar() const { return !array; }
    bool IsInteger() const { return !array && base >= ScriptType::Int8 && base <= ScriptType::UInt64; }
    bool IsNumeric() const { return IsInteger() || Is(ScriptType::Double); }
    bool Is(ScriptType t) const { return !array && base == t; }
    // Integers and booleans travel as int64 values (UInt64 as its bit pattern), Nil as 0.
    bool UsesInt() const { return IsInteger() || Is(ScriptType::Boolean) || Is(ScriptType::Object); }
    TypeRef Element() const { return TypeRef(base); }
    std::string Name() const;
};

struct ScriptArray;

struct ScriptValue {
    int64_t i = 0;      // Boolean (0 or 1) and every integer type
    double d = 0;       // Double
    std::string s;      // String; the message of an Error value
    std::shared_ptr<ScriptArray> a;  // arrays are shared by reference, as the language says

    static ScriptValue Int(int64_t v) { ScriptValue r; r.i = v; return r; }
    static ScriptValue Dbl(double v) { ScriptValue r; r.d = v; return r; }
    static ScriptValue Str(std::string v) { ScriptValue r; r.s = std::move(v); return r; }
};

struct ScriptArray {
    TypeRef element;
    std::vector<ScriptValue> items;
};

namespace ScriptTypes {

// Bits of an integer type (8 to 64), 0 for other types.
inline int Bits(ScriptType t)
{
    switch (t) {
    case ScriptType::Int8:
    case ScriptType::UInt8:
        return 8;
    case ScriptType::Int16:
    case ScriptType::UInt16:
        return 16;
    case ScriptType::Int32:
    case ScriptType::UInt32:
        return 32;
    case ScriptType::Int64:
    case ScriptType::UInt64:
        return 64;
    default:
        return 0;
    }
}

inline bool IsUnsigned(ScriptType t)
{
    return t == ScriptType::UInt8 || t == ScriptType::UInt16 || t == ScriptType::UInt32 || t == ScriptType::UInt64;
}

// The value cut to the width of the integer type: sign-extended for signed types,
// zero-extended for unsigned ones below 64 bits. Wraps around; never undefined.
inline int64_t Wrap(int64_t v, ScriptType t)
{
    switch (t) {
    case ScriptType::Int8:
        return static_cast<int8_t>(static_cast<uint8_t>(v));
    case ScriptType::Int16:
        return static_cast<int16_t>(static_cast<uint16_t>(v));
    case ScriptType::Int32:
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    case ScriptType::UInt8:
        return static_cast<uint8_t>(v);
    case ScriptType::UInt16:
        return static_cast<uint16_t>(v);
    case ScriptType::UInt32:
        return static_cast<uint32_t>(v);
    case ScriptType::Boolean:
        return v != 0;
    default:
        return v;
    }
}
// The type of the result of integer arithmetic on the two types (see the language reference).
ScriptType IntegerResult(ScriptType a, ScriptType b);
// Parses a type name in any letter case; None when it names no type.
ScriptType FromName(const std::string& lowered);
// A value holding the default of the type: 0, False, "" or an empty array.
void SetDefault(ScriptValue& v, TypeRef t);
// Text of a number as Str and CStr write it.
std::string IntText(int64_t v, ScriptType t);
std::string DoubleText(double v);

} // namespace ScriptTypes

/*
 * Names the script types, picks the result type of mixed integer operands, resets values and turns
 * numbers into text. Integers of every type travel as int64_t, so the ScriptType passed alongside
 * decides how the bits are read.
 */
#include "framework/script/ScriptValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string TypeRef::Name() const
{
    // Indexed by the numeric value of ScriptType, so the order here must follow the enum exactly.
    static const char* const names[] = {"Nothing", "Boolean", "Int8", "Int16", "Int32", "Int64", "UInt8",
                                        "UInt16", "UInt32", "UInt64", "Double", "String", "RuntimeException", "Object"};
    std::string n = names[static_cast<int>(base)];
    return array ? n + "()" : n;
}

namespace ScriptTypes {

ScriptType IntegerResult(ScriptType a, ScriptType b)
{
    if (a == ScriptType::UInt64 || b == ScriptType::UInt64)
        return ScriptType::UInt64;
    // Int64 holds every value of both UInt32 and Int32, so UInt32 with Int8 gives Int64, while
    // Int8 with Int16 falls through to Int32.
    if (Bits(a) == 64 || Bits(b) == 64 || a == ScriptType::UInt32 || b == ScriptType::UInt32)
        return ScriptType::Int64;
    return ScriptType::Int32;
}

ScriptType FromName(const std::string& n)
{
    static const struct {
        const char* name;
        ScriptType type;
    } table[] = {{"boolean", ScriptType::Boolean}, {"integer", ScriptType::Int32}, {"int8", ScriptType::Int8},
                 {"int16", ScriptType::Int16},     {"int32", ScriptType::Int32},   {"int64", ScriptType::Int64},
                 {"uint8", ScriptType::UInt8},     {"byte", ScriptType::UInt8},    {"uint16", ScriptType::UInt16},
                 {"uint32", ScriptType::UInt32},   {"uint64", ScriptType::UInt64}, {"double", ScriptType::Double},
                 {"string", ScriptType::String},   {"runtimeexception", ScriptType::Error}};
    // The match is exact, so n must already be in lower case; an unknown name gives None.
    for (const auto& row : table)
        if (n == row.name)
            return row.type;
    return ScriptType::None;
}

void SetDefault(ScriptValue& v, TypeRef t)
{
    // Every field is cleared whatever the type, so nothing of the old value remains. An array gets
    // a new ScriptArray, not shared with any other value.
    v.i = 0;
    v.d = 0;
    v.s.clear();
    if (t.array) {
        v.a = std::make_shared<ScriptArray>();
        v.a->element = t.Element();
    } else {
        v.a.reset();
    }
}

std::string IntText(int64_t v, ScriptType t)
{
    if (t == ScriptType::Boolean)
        return v ? "True" : "False";
    // A stored -1 prints as 18446744073709551615 for UInt64.
    if (t == ScriptType::UInt64)
        return std::to_string(static_cast<uint64_t>(v));
    return std::to_string(v);
}

std::string DoubleText(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v < 0 ? "-INF" : "INF";
    // The shortest text that reads back as the same number.
    char buf[40];
    // 0.1 already reads back at 7 digits, as %g drops trailing zeros; 1.0/3 needs 16. 17 digits
    // are enough for any double, so the last try is always exact.
    for (int precision = 7; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

} // namespace ScriptTypes

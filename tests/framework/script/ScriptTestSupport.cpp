/*
 * Gives scripts a small, predictable host to call. The binding table maps script names to the
 * methods and fields of TestHost, and the methods answer from fixed values, from the byte string
 * or from the two property maps. The byte readers all go through the two-argument Data_uint8, so
 * its range check covers them too. Failures leave as exceptions.
 */
#include "ScriptTestSupport.h"

#include "framework/RuntimeException.h"

const HostBinding& TestHost::ScriptBinding() const
{
    // Built on the first call and shared by every TestHost, so it holds member pointers and no
    // object. The casts pick one overload each, since the bare name of an overloaded method is
    // ambiguous.
    static const HostBinding binding = HostBinding()
        .Method("Data_uint8", static_cast<int32_t (TestHost::*)(int32_t)>(&TestHost::Data_uint8))
        .Method("Data_uint8", static_cast<int32_t (TestHost::*)(int32_t, int32_t)>(&TestHost::Data_uint8))
        .Method("Data_uint32le", &TestHost::Data_uint32le)
        .Method("Data_cstrlen", &TestHost::Data_cstrlen)
        .Method("BigValue", &TestHost::BigValue)
        .Method("Describe", static_cast<std::string (TestHost::*)(int64_t)>(&TestHost::Describe))
        .Method("Describe", static_cast<std::string (TestHost::*)(double)>(&TestHost::Describe))
        .Method("Describe", static_cast<std::string (TestHost::*)(const std::string&)>(&TestHost::Describe))
        .Method("PropInt", static_cast<int64_t (TestHost::*)(const std::string&)>(&TestHost::PropInt))
        .Method("PropInt", static_cast<int64_t (TestHost::*)(const std::string&, int64_t)>(&TestHost::PropInt))
        .AssignmentForm("PropInt", &TestHost::SetPropInt)
        .Method("PropStr", &TestHost::PropStr)
        .AssignmentForm("PropStr", &TestHost::SetPropStr)
        .Method("SplitDate", &TestHost::SplitDate)
        .Method("DetectTemplate", &TestHost::DetectTemplate)
        .Method("Names", &TestHost::Names)
        .Method("Error", &TestHost::Error)
        .Method("DebugLog", &TestHost::DebugLog)
        .Property("p_HadRuntimeError", &TestHost::p_HadRuntimeError)
        .Property("p_resultBool", &TestHost::p_resultBool)
        .Property("p_resultInt", &TestHost::p_resultInt)
        .Property("p_resultStr", &TestHost::p_resultStr)
        .Property("p_ratio", &TestHost::p_ratio)
        .Property("p_small", &TestHost::p_small);
    return binding;
}

int32_t TestHost::Data_uint8(int32_t ofs)
{
    return Data_uint8(ofs, 0);
}

int32_t TestHost::Data_uint8(int32_t ofs, int32_t level)
{
    // Level 1 starts eight bytes further on: offset 0 there is position 8, the "A", which gives
    // 65. Adding in 64 bits keeps an offset near the Int32 limit from overflowing before the range
    // check.
    int64_t pos = int64_t(ofs) + (level == 1 ? 8 : 0);
    if (pos < 0 || pos >= int64_t(bytes.size()))
        throw OutOfBoundsException("offset " + std::to_string(pos) + " is outside the data");
    // Plain char may be signed; without the cast a byte of 255 could come back as -1.
    return static_cast<uint8_t>(bytes[static_cast<size_t>(pos)]);
}

int64_t TestHost::Data_uint32le(int32_t ofs)
{
    int64_t v = 0;
    // Starts with the highest byte, so offset 0 gives &H04030201, which is 67305985.
    for (int k = 3; k >= 0; --k)
        v = (v << 8) | Data_uint8(ofs + k);
    return v;
}

int32_t TestHost::Data_cstrlen(int32_t ofs)
{
    int32_t n = 0;
    // From offset 8 this counts the six letters up to the zero. From 15 no zero follows, so the
    // read at 18 throws.
    while (Data_uint8(ofs + n) != 0)
        ++n;
    return n;
}

uint64_t TestHost::BigValue()
{
    return 18446744073709551615ull;
}

std::string TestHost::Describe(int64_t v)
{
    return "integer " + std::to_string(v);
}

std::string TestHost::Describe(double v)
{
    return "double " + std::to_string(v);
}

std::string TestHost::Describe(const std::string& v)
{
    return "text " + v;
}

int64_t TestHost::PropInt(const std::string& name)
{
    return PropInt(name, 0);
}

int64_t TestHost::PropInt(const std::string& name, int64_t fallback)
{
    auto it = props.find(name);
    // Looking up with find leaves the map unchanged for a missing name, whereas PropStr adds an
    // empty entry.
    return it == props.end() ? fallback : it->second;
}

void TestHost::SetPropInt(const std::string& name, int64_t value)
{
    props[name] = value;
}

std::string TestHost::PropStr(const std::string& name)
{
    return textProps[name];
}

void TestHost::SetPropStr(const std::string& name, const std::string& value)
{
    textProps[name] = value;
}

double TestHost::SplitDate(int64_t seconds, int32_t& year, int32_t& month, int32_t& day)
{
    // A simplified calendar with years of 365 days and months of 31: 34560000 seconds are 400
    // days, which gives year 2001, month 2, day 5.
    int64_t days = seconds / 86400;
    year = 2000 + static_cast<int32_t>(days / 365);
    month = 1 + static_cast<int32_t>((days % 365) / 31);
    day = 1 + static_cast<int32_t>((days % 365) % 31);
    return 0.5;
}

bool TestHost::DetectTemplate(std::string& best)
{
    best = "gpt";
    return true;
}

std::vector<std::string> TestHost::Names()
{
    return {"mbr", "gpt", "apm"};
}

void TestHost::Error(const std::string& message)
{
    // Set before the throw, so the flag stays readable after the exception has ended the call.
    p_HadRuntimeError = true;
    throw VxScriptException(message);
}

#pragma once
// Elements whose value a direct data read can fetch: "Data_" followed by TypeAsString names the
// script function that reads it (the scripts' element-access rewrite uses it).

#include <string>

namespace Templates {

class TypeAsStringIntf {
public:
    virtual ~TypeAsStringIntf() = default;
    // "uint16be", "int8", "Double", "cstring", "utf16le", ...
    virtual std::string TypeAsString() const = 0;
};

} // namespace Templates

#pragma once
// An 8-byte IEEE 754 double-precision number in the scope's byte order (type "double").

#include "templates/elements/BaseElem.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class DoubleElem : public BaseElem, public TypeAsStringIntf {
public:
    // A scope byte order of 0 is the parse error "endianness is not specified for " + id.
    DoubleElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
               int32_t endianness);

    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override;
    std::string TypeAsString() const override { return "Double"; }

protected:
    std::string internalInfo(const DataView* view, bool item) const override;

private:
    double read(const DataView* view) const;
};

} // namespace Templates

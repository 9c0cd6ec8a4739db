#pragma once
// Text preceded by a 16-bit length in the scope's byte order (type "p2string"); the text never runs
// past the field.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class P2StringElem : public BaseElem, public TypeAsStringIntf, public DataNeedsSizeParm {
public:
    // Without a count the field is the two length bytes plus the length. A scope byte order of 0
    // is a parse error: "endianness must be specified" without a count, "endianness is not
    // specified for " + id with one.
    P2StringElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
                 int32_t endianness);

    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    std::string TypeAsString() const override { return "p2string"; }
};

} // namespace Templates

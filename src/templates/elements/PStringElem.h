#pragma once
// Text preceded by a one-byte length (type "pstring"); the text never runs past the field.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class PStringElem : public BaseElem, public TypeAsStringIntf, public DataNeedsSizeParm {
public:
    // Without a count the field is the length byte plus the length.
    PStringElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view);

    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    std::string TypeAsString() const override { return "pstring"; }
};

} // namespace Templates

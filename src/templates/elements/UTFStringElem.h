#pragma once
// A run of UTF-8 or UTF-16 code units (type "utf8", "utf16le", "utf16be", "UTF16" ...); the count
// is the number of code units (1 without one). Zero units at the end are dropped.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class UTFStringElem : public BaseElem, public TypeAsStringIntf, public DataNeedsSizeParm {
public:
    // Parse errors: "UTF type expected", "illegal UTF size", "elem type's UTF endianness is not
    // specified: " + id (UTF-16 without suffix in a scope without byte order).
    UTFStringElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
                  const std::string& type, int32_t endianness);

    // The whole run; an item row (item true) decodes only the code unit at the cursor.
    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    std::string TypeAsString() const override;

private:
    struct TypeInfo {
        int32_t unit;
        int32_t endianness;
    };
    static TypeInfo parseType(const std::string& id, const std::string& type, int32_t endianness);
    UTFStringElem(std::string id, std::string label, std::string info, IntValProviderPtr count,
                  const std::string& view, const TypeInfo& t);
};

} // namespace Templates

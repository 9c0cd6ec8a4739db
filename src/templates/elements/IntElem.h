#pragma once
// An integer of 1, 2, 3, 4 or 8 bytes, signed or unsigned, little- or big-endian, declared by a
// type text such as "uint32le", "sint16", "int24be" or "byte" (read as "uint8").

#include "templates/elements/BaseElem.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class IntElem : public BaseElem, public TypeAsStringIntf {
public:
    // endianness is the scope's default code, used when the type has no "le"/"be" suffix. Parse
    // errors: "int type expected", "illegal int size", "elem type's endianness is not specified".
    IntElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
            const std::string& type, int32_t endianness);

    std::string Text(const DataView* view, bool item) const override;
    ElemValue Result(const DataView* view, bool item) const override;
    std::string TypeAsString() const override;
    bool Signed() const { return mSigned; }

protected:
    std::string internalInfo(const DataView* view, bool item) const override;
    std::string viewDecimal(const DataView* view) const;

private:
    struct TypeInfo {
        bool isSigned;
        int32_t bytes;
        int32_t endianness;
    };
    static TypeInfo parseType(const std::string& type, int32_t endianness);
    IntElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
            const TypeInfo& t);
    // The value at the element's offset; none without block data.
    ElemValue read(const DataView* view) const;

    bool mSigned = false;
    // The "format" view attribute, read once: decimal (none or "dec"), "hex", or a formatter's name.
    enum class Format { Decimal, Hex, Formatter };
    Format mFormat = Format::Decimal;
    std::string mFormatName;
};

} // namespace Templates

#pragma once
// The default size of a string element declared without a count, read at the element's offset:
// a C string runs to its zero byte and includes it (to the end of the block when there is none), a
// P string is its length byte plus the length, a P2 string its 16-bit length in the element's byte
// order plus 2. Without block data UndefinedValue; -1 when the length field lies outside the block.

#include "templates/elements/IntValProvider.h"

namespace Templates {

class StringSizeProvider : public IntValProvider {
public:
    enum class Kind { CString, PString, P2String };

    StringSizeProvider(Kind kind, int32_t endianness);
    // The declared count when there is one, else the default size of the kind.
    static IntValProviderPtr CountOrDefault(IntValProviderPtr count, Kind kind, int32_t endianness);

    int64_t IntVal(const DataView* view) override;
    bool IsFixed() override { return false; }

private:
    Kind kind_;
    int32_t endianness_;
};

} // namespace Templates

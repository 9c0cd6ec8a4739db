#pragma once
// An integer expression: template code whose last line gives a count, a size or a length, or a
// fixed number without code. The element model asks it for its value at a cursor and whether that
// value is fixed (IntValProvider). An expression text that starts with "0x" reads as hexadecimal.

#include "templates/elements/IntValProvider.h"
#include "templates/scripts/AnyExpr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Templates {

class IntExpr : public AnyExpr, public IntValProvider {
public:
    // Compiles the code; VxScriptException with the compile error text when it does not compile,
    // OutOfBoundsException for an empty or blank text.
    IntExpr(const std::string& expression, const BaseElem* elem, int32_t endianness, const std::string& globalCode,
            const std::string& nameSpace, const std::string& where,
             const std::string& subroutines = {});
    // A fixed value; infinite marks the endless count of a repeat.
    IntExpr(int64_t value, bool infinite);
    // The expression, or none when building it raises anything.
    static std::shared_ptr<IntExpr> MakeNew(const std::string& expression, const BaseElem* elem, int32_t endianness,
                                            const std::string& globalCode, const std::string& nameSpace,
                                            const std::string& where);

    ViewContext::Value Result(const DataView* view) override;
    // The fixed value, or the code's result at the cursor; DynamicElemException "Dynamic value could
    // not be determined" when the code yields UndefinedValue.
    int64_t IntVal(const DataView* view) override;
    std::shared_ptr<IntExpr> Clone() const;
    std::shared_ptr<AnyExpr> CloneExpr() const override { return Clone(); }
    bool IsInifinite() const { return mIsInfinite; }
    // No code compiled in.
    bool IsFixed() override { return !mIsDynamic; }

private:
    int64_t mFixedResult = 0;
    bool mIsInfinite = false;
};

} // namespace Templates

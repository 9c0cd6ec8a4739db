/*
 * Keeps what template elements have in common: the declared count and item size each become a
 * plain number or a provider asked at every cursor, and the two together give the bytes an element
 * covers. The constructor makes that choice through fixedPositive, and ArrayCount and ElemSize
 * answer from whichever was kept. TotalSize computes the total at a given cursor, walking the
 * items when their size comes from the data, while TotalSizeExpr wraps the same question in a
 * provider for later use. An optional maximum caps both results.
 */
#include "templates/elements/BaseElem.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/DynamicArrayTotalSizeEvaluator.h"
#include "templates/elements/ElemYield.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/IntMInExpr.h"
#include "templates/elements/IntMultExpr.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

#include <algorithm>
#include <cctype>

namespace Templates {

namespace {
std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s)
{
    // Going through unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// "name=value, flag, name = other": later names replace earlier ones, text after a second "=" is
// dropped, an entry without "=" is present with an empty value.
std::map<std::string, std::string, std::less<>> parseViewAttributes(const std::string& view)
{
    std::map<std::string, std::string, std::less<>> attrs;
    size_t start = 0;
    // With <= a trailing comma yields one last empty entry, which the name test below drops;
    // substr still accepts a start equal to the size.
    while (start <= view.size()) {
        size_t comma = view.find(',', start);
        std::string entry = view.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = entry.find('=');
        std::string name = trimmed(entry.substr(0, eq));
        std::string value;
        if (eq != std::string::npos) {
            size_t eq2 = entry.find('=', eq + 1);
            // For "a=b=c" eq is 1 and eq2 is 3, so one character is taken and the value is "b".
            value = trimmed(entry.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1));
        }
        // Blank entries are skipped, but "=x" is kept under the empty name.
        if (!name.empty() || eq != std::string::npos)
            attrs[lower(name)] = value;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
        YieldStep();
    }
    return attrs;
}

// The value of a provider asked without a cursor, when it is a positive number known without data.
std::optional<int32_t> fixedPositive(IntValProvider& provider)
{
    try {
        // A provider that needs block data may raise here, which counts as not fixed. Zero and
        // negative values are refused too, so such a count or size stays a provider even when it
        // is constant; IsFixed tells these apart later.
        int64_t v = provider.IntVal(nullptr);
        if (v > 0 && v <= INT32_MAX)
            return int32_t(v);
    } catch (const RuntimeException&) {
    }
    return std::nullopt;
}
} // namespace

BaseElem::BaseElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                   const std::string& view, IntValProviderPtr size)
    : id(std::move(id_)), mLabel(std::move(label)), mViewAttrs(parseViewAttributes(view)), mInfo(std::move(info))
{
    if (count) {
        if (auto fixed = fixedPositive(*count))
            mFixedCount = *fixed;
        else
            mDynamicCount = std::move(count);
    }
    if (size)
        setSize(std::move(size));
}

BaseElem::BaseElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                   const std::string& view, IntValProviderPtr size, int32_t endianness)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view, std::move(size))
{
    // The delegated constructor has already filled id, so the parse error can name the element.
    requireEndianness(endianness);
}

BaseElem::~BaseElem() = default;

void BaseElem::requireEndianness(int32_t endianness)
{
    AssertParsing(endianness != EndiannessUnspecified, "endianness is not specified for " + id);
    mEndianness = endianness;
}

void BaseElem::setSize(IntValProviderPtr size)
{
    // Only an earlier provider blocks the call. An earlier fixed size can still be replaced, and a
    // provider set after it wins because ElemSize looks at the provider first.
    if (mDynamicSize)
        return;
    if (auto fixed = fixedPositive(*size))
        mFixedSize = *fixed;
    else
        mDynamicSize = std::move(size);
}

std::string BaseElem::Text(const DataView*, bool) const
{
    Exceptions::Assert(false, "needs overriding");
    return {};
}

ElemValue BaseElem::Result(const DataView*, bool) const
{
    Exceptions::Assert(false, "needs overriding");
    return {};
}

int32_t BaseElem::ArrayCount(const DataView* view) const
{
    return mDynamicCount ? Size32(mDynamicCount->IntVal(view)) : mFixedCount;
}

int32_t BaseElem::ElemSize(const DataView* view) const
{
    return mDynamicSize ? Size32(mDynamicSize->IntVal(view)) : mFixedSize;
}

bool BaseElem::dataDependent() const
{
    // Having a provider is not enough: a constant 0 or negative value is also kept as one, and
    // does not depend on the data.
    return (mDynamicCount && !mDynamicCount->IsFixed()) || (mDynamicSize && !mDynamicSize->IsFixed());
}

int32_t BaseElem::TotalSize(const DataView* view) const
{
    int64_t total;
    bool endless = false;
    // With one size for all items a multiplication is enough. A size of 0 or less is returned as
    // it is, without evaluating the count; the product is taken in 64 bits, since 70000 items of
    // 70000 bytes exceed 32 bits.
    if (!mDynamicSize || mDynamicSize->IsFixed()) {
        int32_t size = ElemSize(view);
        if (size <= 0) {
            total = size;
        } else {
            int32_t count = ArrayCount(view);
            total = count == UndefinedValue ? UndefinedValue : int64_t(size) * count;
        }
    } else if (!view || !view->DataDirect()) {
        total = UndefinedValue;
    } else {
        int32_t count = ArrayCount(view);
        endless = count < 0;
        total = walkedTotalSize(view, count);
    }
    if (mMaxSizeExpr)
        total = std::min(total, mMaxSizeExpr->IntVal(view));
    // The cap comes first, so a count that is too large passes if the maximum brings it back
    // inside the block. At offset 500 of a 512-byte block the room is 12: a data-driven total of
    // 20 gives -1, while a purely declared one is left alone. An endless walk is exempt, as it
    // ends by itself and its last item counts in full.
    if (!endless && total > 0 && view && view->DataDirect() && dataDependent()) {
        // A count or size read from the data must not make the element reach past the block.
        int64_t room = int64_t(view->TotalSize()) - view->Offset(LevelElement);
        if (total > room)
            return -1;
    }
    return Size32(total);
}

// Item by item over the data: stops at an item of size 0 or less (a first item that is not valid
// makes the element not valid), where the structure's limit is
// reached (that item is counted), and where the next item would start at or past the end of the
// block's data, so an endless (negative) count always ends. The first step sets the element index
// of the caller's own cursor.
int64_t BaseElem::walkedTotalSize(const DataView* view, int32_t count) const
{
    int64_t total = 0;
    int64_t blockEnd = view->TotalSize();
    DataViewPtr next;
    const DataView* at = view;
    // Testing for inequality lets a negative count run on until one of the breaks, while a count
    // of 0 gives a total of 0 without touching the cursor.
    for (int32_t i = 0; i != count; ++i) {
        if (i > 0 && at->Offset(LevelElement) >= blockEnd)
            break;
        // The index must be set before ElemSize, which evaluates the size provider at this cursor.
        at->SetElemIndex(i);
        int32_t size = ElemSize(at);
        if (size < 0 && i == 0)
            return size; // an element whose only or first item is not valid is not valid
        // A size of 0 would leave the cursor in place, so an endless count would not finish. A
        // later invalid item ends the walk but keeps the sum so far: sizes 4, 6, -1 give 10.
        if (size <= 0)
            break;
        total += size;
        // next keeps alive the cursor that at points to; Advance runs on the old one before the
        // assignment lets it go.
        next = at->Advance(size);
        YieldStep();
        if (!next)
            break;
        at = next.get();
    }
    return total;
}

int32_t BaseElem::MaxSize(const DataView* view) const
{
    return mMaxSizeExpr ? Size32(mMaxSizeExpr->IntVal(view)) : 0;
}

IntValProviderPtr BaseElem::ArrayCountExpr() const
{
    return mDynamicCount ? mDynamicCount : std::make_shared<FixedIntVal>(mFixedCount);
}

IntValProviderPtr BaseElem::ElemSizeExpr() const
{
    return mDynamicSize ? mDynamicSize : std::make_shared<FixedIntVal>(mFixedSize);
}

IntValProviderPtr BaseElem::TotalSizeExpr()
{
    IntValProviderPtr result;
    if (!mDynamicCount && !mDynamicSize) {
        result = std::make_shared<FixedIntVal>(int64_t(mFixedSize) * mFixedCount);
    } else if (!mDynamicSize && mFixedSize == 1) {
        // With one-byte items the byte total equals the count, so the count's own provider serves;
        // the next branch does the same with the size of a single item.
        result = mDynamicCount;
    } else if (!mDynamicCount && mFixedCount == 1) {
        result = mDynamicSize;
    } else {
        IntValProviderPtr count = ArrayCountExpr();
        IntValProviderPtr size = ElemSizeExpr();
        // The endless count is recognised by pointer identity, not by value, so it has to be the
        // very object InfiniteLoop returns. It cannot be multiplied, hence the evaluator that
        // works on the element itself.
        if (count == RepeatElem::InfiniteLoop()) {
            Exceptions::Assert(dynamic_cast<RepeatElem*>(this) != nullptr, "illegal inf count");
            result = std::make_shared<DynamicArrayTotalSizeEvaluator>(selfPtr());
        } else if (size->IsFixed()) {
            // A constant count that reaches this point can be 0 or negative, as fixedPositive
            // turns down both; 0 is accepted.
            if (count->IsFixed())
                Exceptions::Assert(count->IntVal(nullptr) >= 0, "negative count");
            result = std::make_shared<IntMultExpr>(count, size);
        } else {
            // Item sizes may differ from one item to the next, so no product of count and size
            // would be right.
            result = std::make_shared<DynamicArrayTotalSizeEvaluator>(selfPtr());
        }
    }
    if (mMaxSizeExpr)
        result = std::make_shared<IntMInExpr>(result, mMaxSizeExpr);
    Exceptions::Assert(result != nullptr, "expr=nil");
    return result;
}

std::string BaseElem::Info(const DataView* view, bool item) const
{
    std::string internal = internalInfo(view, item);
    if (internal.empty())
        return mInfo;
    if (mInfo.empty())
        return internal;
    return internal + " " + mInfo;
}

std::string BaseElem::internalInfo(const DataView*, bool) const
{
    return {};
}

std::string BaseElem::arrayInfo(const DataView* view, const std::string& what) const
{
    return "(array of " + Globals::IntStr(ArrayCount(view)) + " " + what + ")";
}

const DataCache& BaseElem::blockData(const DataView* view)
{
    if (!view || !view->DataDirect())
        throw NilObjectException("no block data");
    return *view->DataDirect();
}

std::string BaseElem::prefixedText(const DataView* view, bool item, size_t lengthBytes) const
{
    const DataCache& data = blockData(view);
    size_t ofs = view->ElemReadOffset();
    size_t length = lengthBytes == 1 ? data.UInt8(ofs) : data.UInt16(ofs);
    // The stored length is reported unclamped here, even when it exceeds the field.
    if (item)
        return Globals::IntStr(uint32_t(length));
    // The text stays inside the field, whatever the length says.
    int32_t n = ElemSize(view);
    // A 10-byte field with a one-byte length of 200 yields 9 characters. A field shorter than its
    // own length prefix, or of negative size, yields an empty text; the signed comparison keeps a
    // negative n from wrapping to a huge number.
    length = n < int32_t(lengthBytes) ? 0 : std::min(length, size_t(n) - lengthBytes);
    return data.StringValue(ofs + lengthBytes, length);
}

IntValProviderPtr BaseElem::required(IntValProviderPtr provider, const char* message)
{
    AssertParsing(provider != nullptr, message);
    return provider;
}

void BaseElem::FixupStructAccess(StructWrapper* root)
{
    if (mLink)
        mLink->FixupStructAccess(root);
}

void BaseElem::ReleaseNow()
{
    // A provider holding a shared pointer from selfPtr would otherwise keep the element alive in a
    // cycle. Afterwards a count that was dynamic reads as 1 and a size that was dynamic as 0, so
    // sizes must not be asked for any more.
    mDynamicSize.reset();
    mDynamicCount.reset();
}

std::optional<std::string> BaseElem::ViewAttribute(const std::string& name) const
{
    // Most elements have no attributes: asked for each row, the name is not lowered for nothing.
    if (mViewAttrs.empty())
        return std::nullopt;
    auto it = mViewAttrs.find(lower(name));
    if (it == mViewAttrs.end())
        return std::nullopt;
    return it->second;
}

std::shared_ptr<BaseElem> BaseElem::selfPtr()
{
    // During construction the weak pointer is still empty, even for an element made by
    // make_shared, so a call from a constructor gets the non-owning form.
    if (auto owned = weak_from_this().lock())
        return owned;
    // Aliasing an empty shared pointer gives one that points here without a reference count; it is
    // valid only as long as the element lives.
    return std::shared_ptr<BaseElem>(std::shared_ptr<BaseElem>(), this);
}

} // namespace Templates

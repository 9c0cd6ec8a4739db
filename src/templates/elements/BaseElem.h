#pragma once
// The base of every element of a template structure: id, label and info, the item count and item
// size (each a fixed number or a provider that computes it from the block data), the byte order,
// an optional maximum size, the "view" attributes, an optional link and summary.
//
// An element is built while the template file loads and is read-only afterwards: all position
// state lives in the cursors, so one element serves any number of cursors and blocks. Elements are
// held by shared pointers (structures share their element lists with their copies).

#include "templates/elements/ElemValue.h"
#include "templates/elements/IntValProvider.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class DataCache;

namespace Templates {

class DataView;
class LinkDesc;
class StrValProvider;
class StructWrapper;

class BaseElem : public std::enable_shared_from_this<BaseElem> {
public:
    // The core constructor: count and size may be none. A count or size whose value without a
    // cursor is above 0 becomes fixed; any other (or one that raises a RuntimeException) stays a
    // provider evaluated at each cursor. No count: a fixed count of 1.
    BaseElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
             IntValProviderPtr size);
    // The same for elements whose data have a byte order: a code of 0 is the parse error
    // "endianness is not specified for " + id.
    BaseElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view,
             IntValProviderPtr size, int32_t endianness);
    virtual ~BaseElem();
    BaseElem(const BaseElem&) = delete;
    BaseElem& operator=(const BaseElem&) = delete;

    // The display text and the value at the cursor; item is true when one item of an array is
    // asked for (the item at the cursor), false for the element as a whole.
    virtual std::string Text(const DataView* view, bool item) const;
    virtual ElemValue Result(const DataView* view, bool item) const;
    // Size in bytes of all items; UndefinedValue when an item size needs data the cursor lacks; -1
    // when a count or size read from the data gives a size beyond 32 bits or past the block.
    virtual int32_t TotalSize(const DataView* view) const;
    const std::string& Label() const { return mLabel; }
    bool HasLink() const { return mLink != nullptr; }
    // Called once per structure fix-up with the root structure; compound elements pass it on.
    virtual void FixupStructAccess(StructWrapper* root);
    bool IsArray() const { return mDynamicCount != nullptr || mFixedCount != 1; }
    int32_t ArrayCount(const DataView* view) const;
    int32_t ElemSize(const DataView* view) const;
    // Drops the size and count providers (which may refer back to the element); fixed values stay.
    virtual void ReleaseNow();
    // The provider of the total size; a new object on every call, never none.
    IntValProviderPtr TotalSizeExpr();
    // internalInfo, then the element's own info text, joined by a blank when both are present.
    std::string Info(const DataView* view, bool item) const;
    // The info text the declaration gives (empty when it gives none).
    const std::string& DeclaredInfo() const { return mInfo; }
    IntValProviderPtr ElemSizeExpr() const;
    IntValProviderPtr ArrayCountExpr() const;
    virtual std::string DebugDescription() const { return id; }
    // What the element is to the code that walks structures and makes the Template tab's rows: a
    // value of its own, an embedded structure, a repeat or a switch of elements, or bytes listed in
    // hex (strings and skipped areas). One virtual call in place of a chain of type tests, which
    // those walks make for every element and item.
    enum class RowShape { Plain, Struct, Repeat, Switch, Hex };
    virtual RowShape Shape() const { return RowShape::Plain; }
    // The maximum-size expression's value at the cursor, 0 without one.
    int32_t MaxSize(const DataView* view) const;
    // The value of a "view" attribute (names ignore letter case); an attribute written without "="
    // is present with an empty text; none when absent.
    std::optional<std::string> ViewAttribute(const std::string& name) const;
    // Whether the element's view attributes hold the name given in lower case: the test that rows
    // make for every element, without a text made for the name or the value.
    bool HasViewAttribute(std::string_view lowered) const
    {
        return !mViewAttrs.empty() && mViewAttrs.find(lowered) != mViewAttrs.end();
    }

    const std::shared_ptr<LinkDesc>& Link() const { return mLink; }
    void SetLink(std::shared_ptr<LinkDesc> link) { mLink = std::move(link); }
    const std::shared_ptr<StrValProvider>& SummaryExpr() const { return mSummaryExpr; }
    void SetSummaryExpr(std::shared_ptr<StrValProvider> expr) { mSummaryExpr = std::move(expr); }
    int32_t Endianness() const { return mEndianness; }

    std::string id;

protected:
    // Sets the item size from a provider: fixed when its value without a cursor is above 0, else
    // the provider. Only ever sets one of the two; a provider set earlier stays in force.
    void setSize(IntValProviderPtr size);
    // The byte-order check of the constructor with byte order, for subclasses that choose it by
    // their type: a code of 0 is the parse error "endianness is not specified for " + id.
    void requireEndianness(int32_t endianness);
    virtual std::string internalInfo(const DataView* view, bool item) const;
    // "(array of " + count + " " + what + ")", the info of an array asked for as a whole.
    std::string arrayInfo(const DataView* view, const std::string& what) const;
    // The cursor's block buffer; NilObjectException without a cursor or without data.
    static const DataCache& blockData(const DataView* view);
    // A string after a length field of 1 or 2 bytes (read in the buffer's current byte order): the
    // text, clamped to the element's own field, or with item the length in decimal.
    std::string prefixedText(const DataView* view, bool item, size_t lengthBytes) const;
    // A count or size that a declaration must give: the parse error message when it is none.
    static IntValProviderPtr required(IntValProviderPtr provider, const char* message);
    // Shared ownership of this element where a shared pointer owns it, else a pointer that does not
    // own it (an element made on the stack, as tests do).
    std::shared_ptr<BaseElem> selfPtr();

    std::string mLabel;
    int32_t mEndianness = 0;
    IntValProviderPtr mMaxSizeExpr;
    std::map<std::string, std::string, std::less<>> mViewAttrs; // keys in lower case

private:
    bool dataDependent() const;
    int64_t walkedTotalSize(const DataView* view, int32_t count) const;

    IntValProviderPtr mDynamicSize;
    std::shared_ptr<LinkDesc> mLink;
    std::string mInfo;
    int32_t mFixedSize = 0;
    IntValProviderPtr mDynamicCount;
    int32_t mFixedCount = 1;
    std::shared_ptr<StrValProvider> mSummaryExpr;
};

using BaseElemPtr = std::shared_ptr<BaseElem>;

} // namespace Templates

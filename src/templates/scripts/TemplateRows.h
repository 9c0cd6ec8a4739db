#pragma once
// The rows of the Template tab without the list that shows them: one block decoded through one
// template, one row per element (structures, repeats shown as items and arrays as folders, the
// bytes of strings and skipped areas as hex rows), each with the four texts the tab shows and what
// the tab keeps with it. Folders are filled only when they are opened (Expand).
//
// TemplateView puts the rows in its list and opens folders as the user does; a reader without a
// window (the templates fuzz target) takes the rows as they come and opens what it likes. Both
// hear the same things through the callbacks: OnRow (a row was made; a folder may be opened from
// inside, its children then come before the next row), ShowHidden (whether elements marked
// "hidden" get rows; unset counts as false), LinkNote (what a link row says about its number; unset
// says nothing) and Problem (a select the rows cannot show as it stands).

#include "templates/elements/DataView.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Templates {

class BaseElem;
class LinkDesc;
class RepeatElem;
class StructWrapper;
class SwitchElem;

struct TemplateRow {
    enum class Kind { Element, Hex, Error };
    Kind kind = Kind::Element;
    // The texts of the columns "ofs", "label", "value" and "info", as the tab shows them.
    std::string offset;
    std::string label;
    std::string value;
    std::string info;
    // Element and hex rows: the element and the indentation level (0 for the elements of the
    // template's top structure, one more for each folder opened), the cursor at the element, the
    // item index (-1 for an element shown whole and for hex rows), the byte length of the row's
    // range (a hex row stands for its whole element) and whether the row is a folder.
    std::shared_ptr<BaseElem> elem;
    int32_t level = 0;
    DataViewPtr cursor;
    int32_t itemIndex = -1;
    int32_t size = 0;
    bool folder = false;
    // A folder that opens as soon as it is made: its element says "expand", or it is a structure
    // or a repeat shown whole, without a summary, that does not say "collapse".
    bool expand = false;
    // The element's link, when it has one.
    std::shared_ptr<LinkDesc> link;
};

class TemplateRows {
public:
    // The rows of the top structure over the cursor (made at the template's start in the block); an
    // error row ends them when the decoding raises an error.
    void Build(DataViewPtr cursor, StructWrapper* top);
    // The children of a folder row, one level below it; an error row ends them when the decoding
    // raises an error.
    void Expand(const TemplateRow& folder);

    std::function<void(const TemplateRow& row)> OnRow;
    std::function<bool()> OnShowHidden;
    std::function<std::string(int64_t number)> OnLinkNote;
    std::function<void(const std::string& message)> OnProblem;

    // The longest value text a row shows; longer texts from the data are cut.
    static constexpr size_t kMaxValueChars = 240;
    // A value text from the data as a row shows it: control characters written as \xNN, cut to
    // kMaxValueChars characters with "..." behind.
    static std::string DisplayText(std::string text);
    // The row that ends a level whose decoding raised an error: "---" and three "-Error-", no element.
    static TemplateRow ErrorRow();

private:
    using ElemPtr = std::shared_ptr<BaseElem>;

    // Each returns false when the level ended early: the caller adds nothing more at its level.
    bool addStructElem(DataViewPtr& view, StructWrapper* s, int32_t maxSize);
    bool addElemGroup(DataViewPtr& view, const ElemPtr& elem);
    bool addElemSequence(DataViewPtr& view, RepeatElem& repeat);
    bool addElemSwitch(DataViewPtr& view, SwitchElem& select);
    bool addSingleElem(DataViewPtr& view, const ElemPtr& elem, int32_t itemIndex);
    bool addElemArray(DataViewPtr& view, const ElemPtr& elem, int32_t count);
    void addHex(DataViewPtr& view, const ElemPtr& elem);
    void addErrorRow();
    void deliver(const TemplateRow& row);
    bool showHidden() const;

    int32_t level = 0;
};

} // namespace Templates

/*
 * Decodes a block element by element and hands each finished row to OnRow at once. Build walks the
 * top structure and Expand the inside of one folder; both go through addElemGroup, which sends
 * repeats and switches to their own walkers and the rest to addSingleElem. One view is passed by
 * reference through the whole walk, and each element shown or hidden moves it on, so the order of
 * calls decides the offsets. A false result travels up and ends the level, while an exception ends
 * it with an error row.
 */
#include "templates/scripts/TemplateRows.h"

#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "model/DataCache.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StrValProvider.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/TemplateConstants.h"

#include <algorithm>
#include <exception>

namespace Templates {

namespace {

constexpr int32_t kBytesPerHexRow = 8;

using RowShape = BaseElem::RowShape;

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    // Without this return, substr would throw for a text of blanks only, because its start would
    // be npos.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The info column: the row's note, then the element's info, blanks at either end left out.
std::string withNote(const std::string& note, std::string info)
{
    if (note.empty()) {
        // The info alone: taken as it is unless it has blanks to leave out.
        if (!info.empty() && info.front() != ' ' && info.back() != ' ')
            return info;
        return Trimmed(info);
    }
    return Trimmed(note + " " + info);
}

} // namespace

std::string TemplateRows::DisplayText(std::string text)
{
    static const char* const kHex = "0123456789ABCDEF";
    // Most texts are shown as they are: only one with a control character or too many characters
    // is written anew. Characters, not bytes, are counted: continuation bytes of UTF-8 belong to
    // the one before.
    size_t chars = 0; // the characters before byte i
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool starts = (c & 0xC0) != 0x80;
        if ((starts && chars == kMaxValueChars) || c < 0x20 || c == 0x7F)
            break;
        chars += starts;
    }
    if (i == text.size())
        return text;
    // The part already checked is copied unchanged, and chars carries on from its count.
    std::string shown = text.substr(0, i);
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The 241st character brings the "..." and ends the loop, so 240 stay. A control character
        // counts as one although it is written as four: a TAB becomes \x09.
        if ((c & 0xC0) != 0x80 && ++chars > kMaxValueChars) {
            shown += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += char(c);
        }
    }
    return shown;
}

void TemplateRows::Build(DataViewPtr cursor, StructWrapper* top)
{
    level = 0;
    try {
        addStructElem(cursor, top, 0);
    } catch (const ThreadEndException&) {
        // A stopped reading adds nothing more, not even its error row.
        throw;
    } catch (const std::exception&) {
        addErrorRow();
    }
}

void TemplateRows::Expand(const TemplateRow& folder)
{
    // Error rows carry neither element nor cursor, so opening one does nothing.
    if (!folder.elem || !folder.cursor)
        return;
    // OnRow may call Expand while an outer walk is still delivering rows at its own level, so the
    // level is put back on each way out, including the rethrow below.
    const int32_t outerLevel = level;
    level = folder.level + 1;
    try {
        // The row keeps its own cursor; the children start from a copy of it.
        DataViewPtr view = folder.cursor;
        const ElemPtr& elem = folder.elem;
        const int32_t count = elem->ArrayCount(view.get());
        const RowShape shape = elem->Shape();
        // Hex comes first, so an element of this shape is listed as bytes whatever its count is.
        if (shape == RowShape::Hex) {
            addHex(view, elem);
        } else if (folder.itemIndex < 0 && count != 1) {
            // Only a row for the whole element lists the items. An item row has an index of 0 or
            // more and goes on to its own content; otherwise it would list the same array again.
            addElemArray(view, elem, count);
        } else if (shape == RowShape::Struct) {
            auto* structElem = static_cast<StructElem*>(elem.get());
            addStructElem(view, structElem->SubStruct().get(), structElem->MaxSize(view.get()));
        } else {
            // A repeat shown whole arrives here, and addElemGroup then lists its items.
            addElemGroup(view, elem);
        }
    } catch (const ThreadEndException&) {
        level = outerLevel;
        throw;
    } catch (const std::exception&) {
        addErrorRow();
    }
    level = outerLevel;
}

void TemplateRows::deliver(const TemplateRow& row)
{
    if (OnRow)
        OnRow(row);
}

bool TemplateRows::showHidden() const
{
    return OnShowHidden && OnShowHidden();
}

bool TemplateRows::addStructElem(DataViewPtr& view, StructWrapper* s, int32_t maxSize)
{
    DataView::Enter(view, s, maxSize);
    for (const ElemPtr& elem : s->elems()) {
        // An early end skips LeaveStruct and leaves the view inside the structure. Build and
        // Expand can ignore this because they work on their own copy and stop there.
        if (!addElemGroup(view, elem))
            return false;
        Thread::YieldWhenDue();
    }
    view = view->LeaveStruct(s);
    return true;
}

bool TemplateRows::addElemGroup(DataViewPtr& view, const ElemPtr& elem)
{
    const RowShape shape = elem->Shape();
    if (shape == RowShape::Repeat)
        return addElemSequence(view, static_cast<RepeatElem&>(*elem));
    if (shape == RowShape::Switch) {
        auto* select = static_cast<SwitchElem*>(elem.get());
        // The count is only reported; the selected element is still shown once.
        if (select->ArrayCount(view.get()) != 1 && OnProblem)
            OnProblem("Error; Can't currently handle counts<>1 in switch elems: " + select->DebugDescription());
        return addElemSwitch(view, *select);
    }
    return addSingleElem(view, elem, -1);
}

bool TemplateRows::addElemSequence(DataViewPtr& view, RepeatElem& repeat)
{
    const int32_t maxSize = repeat.MaxSize(view.get());
    // A count of -1 sets no limit: the loop then runs until GetElem finds nothing, an item has
    // size 0 or the size limit is passed. Lower values end the level.
    int32_t remaining = repeat.LoopCount(view.get());
    if (remaining < -1)
        return false;
    int64_t total = 0;
    for (int32_t item = 0;; ++item) {
        ElemPtr itemElem;
        if (remaining == 0 || !repeat.GetElem(view.get(), itemElem))
            return true;
        view->SetElemIndex(item);
        const int32_t size = itemElem->TotalSize(view.get());
        // An item without bytes would leave the view in place, and a repeat without a count would
        // never end.
        if (size == 0)
            return true;
        total += size;
        // A maxSize of 0 or less means no limit. With 10 and items of 4 bytes, two are shown; the
        // third would make 12 and ends the level.
        if (maxSize > 0 && total > maxSize)
            return false;
        if (!addElemGroup(view, itemElem))
            return false;
        if (remaining > 0)
            --remaining;
        Thread::YieldWhenDue();
    }
}

bool TemplateRows::addElemSwitch(DataViewPtr& view, SwitchElem& select)
{
    ElemPtr found;
    // No matching case is not an error: the select adds no row and the level goes on.
    if (!select.GetElem(view.get(), found) || !found)
        return true;
    return addElemGroup(view, found);
}

bool TemplateRows::addSingleElem(DataViewPtr& view, const ElemPtr& elem, int32_t itemIndex)
{
    const bool item = itemIndex >= 0;
    std::string label = elem->Label();
    int32_t count = 1;
    if (item)
        label.append(1, '[').append(Globals::IntStr(itemIndex)).append(1, ']');
    else
        count = elem->ArrayCount(view.get());
    // An item takes up only its own size, so addElemArray can call this once per item and find the
    // view at the next one.
    const int32_t size = item ? elem->ElemSize(view.get()) : elem->TotalSize(view.get());

    std::string note;
    std::string value;
    bool outcome = true;
    // Held in 64 bits, so that adding a huge size from damaged data cannot overflow in the check
    // against the block's end.
    const int64_t offset = view->Offset(LevelElement);
    if (size == 0) {
        // Size 0 still counts as success: the row is shown and the following elements are decoded.
        note = "(zero size)";
    } else if (size < 0) {
        note = "(invalid size)";
        outcome = false;
    } else if (offset + size > view->TotalSize()) {
        note = "(size exceeds block)";
        outcome = false;
    } else {
        try {
            value = elem->Text(view.get(), item);
        } catch (const ThreadEndException&) {
            throw;
        } catch (const std::exception&) {
            // Unlike the errors caught in Build and Expand, a failing text keeps its row, with
            // this note and no value; the level ends after it.
            note = "(data overflow)";
            value.clear();
            outcome = false;
        }
    }

    // Only the row depends on this test; the step further down also happens for hidden elements,
    // so later offsets stay right.
    if (showHidden() || !elem->HasViewAttribute("hidden")) {
        const RowShape shape = elem->Shape();
        const bool isStruct = shape == RowShape::Struct;
        const bool isRepeat = shape == RowShape::Repeat;
        bool hasSummary = false;
        if (!item && elem->SummaryExpr()) {
            // A summary runs outside the try above, so an error in it replaces this row with the
            // error row of Build or Expand.
            value = elem->SummaryExpr()->StrVal(view.get());
            hasSummary = true;
        } else if (auto* structElem = isStruct ? static_cast<StructElem*>(elem.get()) : nullptr;
                   structElem && count == 1 && structElem->SubStruct() && structElem->SubStruct()->SummaryExpr()) {
            // Items of a structure array come here too, as their count stays 1. The row for a
            // whole array of several structures gets no summary from the structure.
            const DataViewPtr inside = view->EnterStruct(structElem->SubStruct().get(), 0);
            value = structElem->SubStruct()->SummaryExpr()->StrVal(inside.get());
            hasSummary = true;
        }
        std::string info = withNote(note, elem->Info(view.get(), item));
        // Reads the number from value, so it has to come before value is moved into the row.
        if (elem->HasLink() && elem->Link()->value() == "*" && OnLinkNote)
            info = Trimmed(info + " " + OnLinkNote(Globals::IntVal(value, false)));
        TemplateRow row;
        row.offset = Globals::HexStr(offset, 3);
        row.label = std::move(label);
        row.value = DisplayText(std::move(value));
        row.info = DisplayText(std::move(info));
        row.elem = elem;
        row.level = level;
        row.cursor = view;
        row.itemIndex = itemIndex;
        row.size = size;
        row.folder = isStruct || isRepeat || shape == RowShape::Hex || count > 1;
        // An array item opens by itself only when its element says "expand"; this keeps a long
        // array from unfolding completely.
        row.expand = row.folder && (elem->HasViewAttribute("expand") ||
                                    (!elem->HasViewAttribute("collapse") && (isStruct || isRepeat) && !item && !hasSummary));
        row.link = elem->Link();
        // Delivered before the view moves on, so a folder opened inside OnRow puts its children
        // ahead of the next row.
        deliver(row);
    }

    // Moving on.
    if (outcome) {
        if (!DataView::Step(view, size, false)) {
            DataView::Step(view, size, true);
            outcome = false;
        }
    } else if (size > 0) {
        // Goes to the end of the block: at offset 90 of 100 with a size of 20, it steps 10. A
        // negative size leaves the view where it is.
        DataView::Step(view, view->TotalSize() - view->Offset(LevelElement), true);
    }
    return outcome;
}

bool TemplateRows::addElemArray(DataViewPtr& view, const ElemPtr& elem, int32_t count)
{
    // Every item that has bytes takes at least one of the block; more items than the block has
    // bytes can only repeat empty ones, so they are not listed (a damaged count stays cheap).
    count = std::min(count, std::max(view->TotalSize(), 1));
    // A count of 1000000 in a block of 512 bytes is 512 by now; zero or a negative count lists
    // nothing.
    for (int32_t item = 0; item < count; ++item) {
        view->SetElemIndex(item);
        if (!addSingleElem(view, elem, item))
            return false;
        Thread::YieldWhenDue();
    }
    return true;
}

void TemplateRows::addHex(DataViewPtr& view, const ElemPtr& elem)
{
    const int64_t start = view->Offset(LevelElement);
    int64_t length = elem->TotalSize(view.get());
    // Cut to the bytes present. If the start lies behind the block's end, the length turns
    // negative and neither the loop nor the advance below runs.
    if (start + length > view->TotalSize())
        length = view->TotalSize() - start;
    const DataCache* bytes = view->DataDirect();
    // Without direct bytes there is nothing to read, and length 0 keeps the loop from using the
    // null pointer.
    if (!bytes)
        length = 0;
    TemplateRow row;
    row.kind = TemplateRow::Kind::Hex;
    row.elem = elem;
    row.level = level;
    row.cursor = view;
    row.size = int32_t(length);
    // Lines break at offsets divisible by kBytesPerHexRow, so the first line may be short.
    for (int64_t lineStart = start, lineEnd = 0; lineStart < start + length; lineStart = lineEnd) {
        // Start 13 and length 10 give lines for 13 to 15 and 16 to 22: the first ends at (13 / 8 +
        // 1) * 8 = 16, the second at the range's end, 23.
        lineEnd = std::min(start + length, (lineStart / kBytesPerHexRow + 1) * kBytesPerHexRow);
        row.offset = Globals::HexStr(int32_t(lineStart), 3);
        // One row object serves all lines, so the previous line's bytes must go first.
        row.value.clear();
        for (int64_t ofs = lineStart; ofs < lineEnd; ++ofs) {
            if (ofs > lineStart)
                row.value += ' ';
            row.value += Globals::HexStr(uint32_t(bytes->UInt8(size_t(ofs))), 2);
        }
        deliver(row);
        Thread::YieldWhenDue();
    }
    // The view is replaced only when Advance returns one; otherwise it stays at the start of the
    // hex range.
    if (length > 0)
        if (DataViewPtr next = view->Advance(length, true))
            view = next;
}

TemplateRow TemplateRows::ErrorRow()
{
    TemplateRow row;
    row.kind = TemplateRow::Kind::Error;
    row.offset = "---";
    row.label = row.value = row.info = "-Error-";
    return row;
}

void TemplateRows::addErrorRow()
{
    deliver(ErrorRow());
}

} // namespace Templates

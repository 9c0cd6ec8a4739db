#include "widgets/HierListBox.h"

#include "framework/Thread.h"

namespace {

constexpr char kLeftArrow = 28;
constexpr char kRightArrow = 29;

} // namespace

bool HierListBox::Event_KeyDown(const std::string& key)
{
    if (SelectAllListBox::Event_KeyDown(key))
        return true;
    if (key.empty() || (key[0] != kLeftArrow && key[0] != kRightArrow))
        return false;
    // Hidden while folding so that the list is drawn once, however many rows fold.
    hide();
    if (key[0] == kLeftArrow)
        collapseSelection();
    else
        expandSelection();
    show();
    setFocus();
    return true;
}

void HierListBox::collapseSelection()
{
    if (SelCount() == 1) {
        for (int row = ListIndex(); row >= 0; --row) {
            if (Expanded(row)) {
                SetExpanded(row, false);
                SetListIndex(row);
                return;
            }
            Thread::YieldNow();
        }
        return;
    }
    // Bottom up, so that the rows still to visit keep their indices while folders drop children.
    for (int row = ListCount() - 1; row >= 0; --row) {
        if (Selected(row))
            SetExpanded(row, false);
        Thread::YieldNow();
    }
}

void HierListBox::expandSelection()
{
    for (int row = 0; row < ListCount(); ++row) {
        if (Selected(row))
            SetExpanded(row, true);
        Thread::YieldNow();
    }
}

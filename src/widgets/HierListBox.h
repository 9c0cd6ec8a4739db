#pragma once
// A hierarchical list box that folds with the arrow keys: left collapses the selected row's
// nearest expanded row at or above it (or every selected row when not exactly one is selected),
// right expands every selected row. The host hears every key first.

#include "widgets/SelectAllListBox.h"

class HierListBox : public SelectAllListBox {
    Q_OBJECT
public:
    using SelectAllListBox::SelectAllListBox;

protected:
    bool Event_KeyDown(const std::string& key) override;

private:
    void collapseSelection();
    void expandSelection();
};

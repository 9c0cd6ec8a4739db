#pragma once
// The progress window of a find: a sheet on its parent window, or modal to the whole application
// without one. The caller waits in WaitForFinish until the finished report closes it.

#include "widgets/ProgressWin.h"

class ProgressSheetWin : public ProgressWin {
    Q_OBJECT
public:
    ProgressSheetWin(const std::string& title, QWidget* parent, bool cancelKey);

    // Shows the sheet modally now and returns when it has closed; returns at once when it was
    // shown already or its control is closing or stopped.
    void WaitForFinish();

protected:
    void showNow(bool mayWait) override;
    bool Event_CancelClose(bool spontaneous) override;

private:
    QPointer<QWidget> parentWin;
};

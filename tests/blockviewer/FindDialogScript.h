#pragma once
// Plays the user's part in the Find dialog: each time a Find dialog is shown, the next step of the
// script runs inside its modal loop; with no step left the dialog is cancelled, so no test hangs.

#include "blockviewer/FindWin.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>

class FindDialogScript : public QObject {
public:
    using Step = std::function<void(FindWin&)>;

    FindDialogScript() { qApp->installEventFilter(this); }
    ~FindDialogScript() override { qApp->removeEventFilter(this); }

    FindDialogScript& Then(Step step)
    {
        steps.push_back(std::move(step));
        return *this;
    }

    // The usual entries: mode first (so that no conversion touches the text), then the fields.
    struct Entry {
        bool hex = false;
        std::string text;
        bool useOffset = false;
        std::string offset = "0";
        bool caseMatters = true;
        bool reverse = false;
        bool autoRepeat = false;
    };
    static Step Enter(Entry e, bool confirm = true)
    {
        return [e, confirm](FindWin& w) {
            w.findEdit->clear();
            (e.hex ? w.asHexRadio : w.asTextRadio)->click();
            w.findEdit->setText(QString::fromStdString(e.text));
            w.caseSenseChk->setChecked(e.caseMatters);
            if (w.useOfsChk->isChecked() != e.useOffset)
                w.useOfsChk->click();
            w.offsEdit->setText(QString::fromStdString(e.offset));
            if (w.reverseChk->isChecked() != e.reverse)
                w.reverseChk->click();
            if (w.autoRptChk->isChecked() != e.autoRepeat)
                w.autoRptChk->click();
            (confirm ? w.findBut : w.cancelBut)->click();
        };
    }
    static Step Find()
    {
        return [](FindWin& w) { w.findBut->click(); };
    }
    static Step Cancel()
    {
        return [](FindWin& w) { w.cancelBut->click(); };
    }

    int shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<FindWin*>(watched);
        if (dialog && event->type() == QEvent::Show) {
            ++shows;
            QPointer<FindWin> target = dialog;
            QTimer::singleShot(0, dialog, [this, target] {
                if (!target)
                    return;
                if (steps.empty()) {
                    target->cancelBut->click();
                    return;
                }
                Step step = std::move(steps.front());
                steps.pop_front();
                step(*target);
            });
        }
        return false;
    }

private:
    std::deque<Step> steps;
};

#pragma once
// Driving a modal dialog of the block operations offscreen while its Enter waits: the steps run
// once the dialog is on screen, and the last step ends it.

#include "UserInput.h"

#include "operations/window/SubRangeAndBlockSizeCtrl.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

// A dialog that asks about paths on workers has its answers once it is no longer checking.
template <typename Dialog>
bool Settled(const Dialog& dialog)
{
    if constexpr (requires { dialog.Checking(); })
        return !dialog.Checking();
    else
        return true;
}

// Runs the steps against the dialog once it shows and has its answers; the last step ends it.
// (Filling a dialog yields to the event loop, so the steps wait until the dialog is on screen.)
template <typename Dialog>
inline void WhileShown(std::function<void(Dialog&)> steps, int triesLeft = 500)
{
    QTimer::singleShot(triesLeft == 500 ? 0 : 10, [steps, triesLeft] {
        Dialog* dialog = Dialog::Current();
        if ((!dialog || !dialog->isVisible() || !Settled(*dialog)) && triesLeft > 0) {
            WhileShown<Dialog>(steps, triesLeft - 1);
            return;
        }
        ASSERT_TRUE(dialog) << "no dialog is shown";
        // Focus changes reach a field only in the active window, as on a screen.
        QApplication::setActiveWindow(dialog);
        steps(*dialog);
    });
}

inline void Type(QLineEdit* field, const char* text)
{
    field->setFocus();
    field->setText(text);
}

// Types the block size over the one shown, key by key, as the user does.
inline void TypeBlockSize(SubRangeAndBlockSizeCtrl& panel, const QString& size)
{
    QLineEdit* field = panel.SizeBox()->lineEdit();
    field->setFocus();
    TestSupport::QueueUserKey(field, Qt::Key_A, Qt::ControlModifier, "");
    TestSupport::QueueUserTyping(field, size);
    for (int i = 0; i < 1000 && panel.SizeBox()->currentText() != size; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::processEvents();
}

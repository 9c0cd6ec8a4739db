/*
 * Works on widgets that already have their geometry: low buttons are stretched in place, and a
 * text control changes its family only when its own font resolves to a proportional one, with
 * FirstMonoSpacedFamily supplying the replacement.
 */
#include "app/GlobalsLayout.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

namespace {

bool IsTextControl(const QWidget* control)
{
    return qobject_cast<const QLineEdit*>(control) || qobject_cast<const QTextEdit*>(control) ||
           qobject_cast<const QPlainTextEdit*>(control) || qobject_cast<const QLabel*>(control);
}

} // namespace

namespace Globals {

void AdjustControls(QWidget* window)
{
    const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        QPushButton* button = *it;
        int height = button->height();
        // A button 14 pixels high at y 50 moves up by 3 to y 47 and becomes 20 high.
        if (height < 20)
            button->setGeometry(button->x(), button->y() - (20 - height) / 2, button->width(), 20);
    }
}

QString FirstMonoSpacedFamily()
{
    const QStringList families = QFontDatabase::families();
    // Private families are the platform's internal ones, not meant to be chosen by name, so they
    // are passed over.
    for (const QString& family : families)
        if (QFontDatabase::isFixedPitch(family) && !QFontDatabase::isPrivateFamily(family))
            return family;
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

void SetMonoSpacedFont(QWidget* window, QWidget* control)
{
    (void)window;
    if (!control || !IsTextControl(control))
        return;
    QFont font = control->font();
    // A font sized in pixels reports -1 as its point size; it then gets 11 points.
    int size = font.pointSize() > 0 ? font.pointSize() : 11;
    font.setPointSize(size);
    // QFontInfo tells what the font resolves to, so a named family that is not installed (and
    // replaced by a proportional one) counts as not monospaced.
    if (!QFontInfo(font).fixedPitch()) {
        font.setFamilies({FirstMonoSpacedFamily()});
        font.setStyleHint(QFont::Monospace);
    }
    control->setFont(font);
}

} // namespace Globals

#include "framework/ui/MessageDialog.h"

#include "framework/Thread.h"
#include "framework/ui/FileDialog.h"
#include "framework/ui/OwnedDialog.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

Seams::DialogAnswer ShowMessage(const Seams::DialogRequest& request, QWidget* parent)
{
    OwnedDialog<QMessageBox> box(parent);
    box->setWindowTitle(QString::fromStdString(request.title.empty() ? "Dravik" : request.title));
    box->setText(QString::fromStdString(request.message));
    box->setInformativeText(QString::fromStdString(request.explanation));
    // Set after the explanation exists: its label is made by setInformativeText and would otherwise
    // guess rich text (and open links) from names that come from disks or peers.
    box->setTextFormat(Qt::PlainText);
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    if (request.icon == "ask")
        box->setIcon(QMessageBox::Question);
    else if (request.icon == "note")
        box->setIcon(QMessageBox::Information);
    else if (request.icon == "stop")
        box->setIcon(QMessageBox::Critical);
    if (request.sheet && parent)
        box->setWindowModality(Qt::WindowModal);
    QPushButton* action = box->addButton(QString::fromStdString(request.actionCaption), QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    QPushButton* alternate = nullptr;
    if (!request.cancelCaption.empty())
        cancel = box->addButton(QString::fromStdString(request.cancelCaption), QMessageBox::RejectRole);
    if (!request.alternateCaption.empty())
        alternate = box->addButton(QString::fromStdString(request.alternateCaption), QMessageBox::DestructiveRole);
    box->setDefaultButton(request.defaultIsCancel && cancel ? cancel : action);
    if (cancel)
        box->setEscapeButton(cancel);
    box->exec();
    if (!box.Alive()) // its window went (the program quits): nobody answered
        return Seams::Unanswered(request);
    Seams::DialogAnswer answer;
    if (box->clickedButton() == cancel && cancel)
        answer.button = Seams::DialogAnswer::Button::Cancel;
    else if (box->clickedButton() == alternate && alternate)
        answer.button = Seams::DialogAnswer::Button::Alternate;
    else if (box->clickedButton() != action)
        answer.button = cancel ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
    return answer;
}

Seams::DialogAnswer ShowFileDialog(const Seams::DialogRequest& request, QWidget* parent)
{
    OwnedDialog<FileDialog> dialog(request, parent);
    if (request.sheet && parent)
        dialog->setWindowModality(Qt::WindowModal);
    QString path;
    if (dialog->exec() == QDialog::Accepted && dialog.Alive())
        path = dialog->SelectedPath();
    Seams::DialogAnswer answer;
    answer.path = path.toStdString();
    answer.button = path.isEmpty() ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
    return answer;
}

} // namespace

namespace MessageDialog {

Seams::DialogAnswer Show(const Seams::DialogRequest& request, QWidget* parent)
{
    if (Seams::DialogsWithheld())
        return Seams::Unanswered(request);
    Seams::DialogAnswer answer;
    QPointer<QWidget> guardedParent(parent);
    Thread::RunOnMain([&] {
        if (const auto& responder = Seams::Responder()) {
            answer = responder(request);
            return;
        }
        // A fiber that ends while the program exits (a static task's destructor) may still ask:
        // with the application gone no window can be made, and the question goes unanswered.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || QCoreApplication::closingDown()) {
            answer = Seams::Unanswered(request);
            return;
        }
        QWidget* owner = guardedParent.data();
        answer = request.kind == Seams::DialogRequest::Kind::Message ? ShowMessage(request, owner)
                                                                     : ShowFileDialog(request, owner);
    });
    return answer;
}

void Install()
{
    Seams::SetDialogPresenter([](const Seams::DialogRequest& request) {
        QWidget* window = request.parent ? request.parent->window() : nullptr;
        Seams::DialogRequest shown = request;
        shown.sheet = request.sheet || window != nullptr;
        if (window)
            Thread::RunOnMain([window] { window->show(); });
        return Show(shown, window);
    });
    Seams::SetBeepSound([] {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            QApplication::beep();
    });
}

} // namespace MessageDialog

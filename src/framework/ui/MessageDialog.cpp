#include "framework/ui/MessageDialog.h"

#include "framework/Thread.h"
#include "framework/ui/FileDialogIcons.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

Seams::DialogAnswer ShowMessage(const Seams::DialogRequest& request, QWidget* parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(request.title.empty() ? "Dravik" : request.title));
    box.setText(QString::fromStdString(request.message));
    box.setInformativeText(QString::fromStdString(request.explanation));
    // Set after the explanation exists: its label is made by setInformativeText and would otherwise
    // guess rich text (and open links) from names that come from disks or peers.
    box.setTextFormat(Qt::PlainText);
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    if (request.icon == "ask")
        box.setIcon(QMessageBox::Question);
    else if (request.icon == "note")
        box.setIcon(QMessageBox::Information);
    else if (request.icon == "stop")
        box.setIcon(QMessageBox::Critical);
    if (request.sheet && parent)
        box.setWindowModality(Qt::WindowModal);
    QPushButton* action = box.addButton(QString::fromStdString(request.actionCaption), QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    QPushButton* alternate = nullptr;
    if (!request.cancelCaption.empty())
        cancel = box.addButton(QString::fromStdString(request.cancelCaption), QMessageBox::RejectRole);
    if (!request.alternateCaption.empty())
        alternate = box.addButton(QString::fromStdString(request.alternateCaption), QMessageBox::DestructiveRole);
    box.setDefaultButton(request.defaultIsCancel && cancel ? cancel : action);
    if (cancel)
        box.setEscapeButton(cancel);
    box.exec();
    Seams::DialogAnswer answer;
    if (box.clickedButton() == cancel && cancel)
        answer.button = Seams::DialogAnswer::Button::Cancel;
    else if (box.clickedButton() == alternate && alternate)
        answer.button = Seams::DialogAnswer::Button::Alternate;
    else if (box.clickedButton() != action)
        answer.button = cancel ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
    return answer;
}

Seams::DialogAnswer ShowFileDialog(const Seams::DialogRequest& request, QWidget* parent)
{
    QString start = QString::fromStdString(request.initialFolder);
    if (request.kind == Seams::DialogRequest::Kind::SaveFile && !request.defaultName.empty())
        start = start.isEmpty() ? QString::fromStdString(request.defaultName)
                                : start + "/" + QString::fromStdString(request.defaultName);
    // Made before the dialog and gone after it: the dialog's listing asks it from a thread of its own.
    FileDialogIcons icons;
    QFileDialog dialog(parent, QString::fromStdString(request.title), start, QString::fromStdString(request.filter));
    // Qt's own dialog, never the desktop's, with icons and types told by names: showing a folder
    // reads none of its files, so a file on a medium that hangs holds neither the dialog nor the
    // program's windows.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&icons);
    switch (request.kind) {
    case Seams::DialogRequest::Kind::OpenFile:
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case Seams::DialogRequest::Kind::SaveFile:
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        break;
    default:
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    QString path;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        path = dialog.selectedFiles().constFirst();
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

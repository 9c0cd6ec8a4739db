#include "framework/ui/MessageDialog.h"

#include "framework/Thread.h"
#include "framework/ui/FileDialog.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <optional>

namespace {

// The dialog of one request, made on the main context and deleted with this object; once it has
// closed it gives the answer. Its window may take it away meanwhile (the program quits while it is
// open): it then answers as a dialog nobody could see.
class RequestDialog {
public:
    // A dialog that background work asks for blocks its own window at most (nothing, without one):
    // the other windows, and the quit from any of them, go on answering while it waits.
    enum class Blocks { Application, OwnWindow };
    RequestDialog(const Seams::DialogRequest& request, QWidget* parent, Blocks blocks) : request(request)
    {
        if (request.kind == Seams::DialogRequest::Kind::Message)
            makeMessageBox(parent);
        else
            dialog = new FileDialog(request, parent);
        const bool windowModal = blocks == Blocks::OwnWindow || (request.sheet && parent);
        dialog->setWindowModality(windowModal ? Qt::WindowModal : Qt::ApplicationModal);
    }
    ~RequestDialog() { delete dialog.data(); }
    RequestDialog(const RequestDialog&) = delete;
    RequestDialog& operator=(const RequestDialog&) = delete;

    QDialog* Dialog() const { return dialog.data(); }
    Seams::DialogAnswer Answer() const
    {
        if (!dialog) // its window went (the program quits): nobody answered
            return Seams::Unanswered(request);
        Seams::DialogAnswer answer;
        if (request.kind != Seams::DialogRequest::Kind::Message) {
            if (dialog->result() == QDialog::Accepted)
                answer.path = static_cast<FileDialog*>(dialog.data())->SelectedPath().toStdString();
            answer.button = answer.path.empty() ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
            return answer;
        }
        const QAbstractButton* clicked = static_cast<QMessageBox*>(dialog.data())->clickedButton();
        if (clicked == cancel && cancel)
            answer.button = Seams::DialogAnswer::Button::Cancel;
        else if (clicked == alternate && alternate)
            answer.button = Seams::DialogAnswer::Button::Alternate;
        else if (clicked != action)
            answer.button = cancel ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
        return answer;
    }

private:
    void makeMessageBox(QWidget* parent)
    {
        auto* box = new QMessageBox(parent);
        dialog = box;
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
        action = box->addButton(QString::fromStdString(request.actionCaption), QMessageBox::AcceptRole);
        if (!request.cancelCaption.empty())
            cancel = box->addButton(QString::fromStdString(request.cancelCaption), QMessageBox::RejectRole);
        if (!request.alternateCaption.empty())
            alternate = box->addButton(QString::fromStdString(request.alternateCaption), QMessageBox::DestructiveRole);
        box->setDefaultButton(request.defaultIsCancel && cancel ? cancel : action);
        if (cancel)
            box->setEscapeButton(cancel);
    }

    Seams::DialogRequest request;
    QPointer<QDialog> dialog;
    QPushButton* action = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* alternate = nullptr;
};

// A cooperative thread waits for its dialog yielding, while the main context goes on in its own
// event loop: no loop of the dialog's is nested on the main stack, where it would hold every wait
// below it, and a thread stopped meanwhile (its owner goes, the program quits) unwinds at once and
// takes its dialog away; so does a thread whose dialog is still open when dialogs are withheld.
Seams::DialogAnswer ShowFromThread(const Seams::DialogRequest& request, const QPointer<QWidget>& parent)
{
    std::optional<Seams::DialogAnswer> answer;
    std::unique_ptr<RequestDialog> shown;
    bool closed = false;
    Thread* self = Thread::Current();
    Thread::RunOnMain([&] {
        if (const auto& responder = Seams::Responder()) {
            answer = responder(request);
            return;
        }
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || QCoreApplication::closingDown()) {
            answer = Seams::Unanswered(request);
            return;
        }
        shown = std::make_unique<RequestDialog>(request, parent.data(), RequestDialog::Blocks::OwnWindow);
        const auto close = [&closed, self] {
            closed = true;
            self->Wake();
        };
        QObject::connect(shown->Dialog(), &QDialog::finished, close);
        QObject::connect(shown->Dialog(), &QObject::destroyed, close);
        shown->Dialog()->show();
    });
    if (answer)
        return *answer;
    struct TakeAway {
        std::unique_ptr<RequestDialog>& shown;
        ~TakeAway()
        {
            if (shown && shown->Dialog())
                QObject::disconnect(shown->Dialog(), nullptr, nullptr, nullptr);
            shown.reset();
        }
    } takeAway{shown};
    // Once the program winds down nobody is left to answer a dialog still open: it goes, answered
    // as unseen, so that the work behind it ends instead of holding up the quit.
    while (!closed && !Seams::DialogsWithheld())
        Thread::Sleep(100);
    if (!closed)
        return Seams::Unanswered(request);
    return shown->Answer();
}

} // namespace

namespace MessageDialog {

Seams::DialogAnswer Show(const Seams::DialogRequest& request, QWidget* parent)
{
    if (Seams::DialogsWithheld())
        return Seams::Unanswered(request);
    QPointer<QWidget> guardedParent(parent);
    if (!Thread::OnMainContext())
        return ShowFromThread(request, guardedParent);
    if (const auto& responder = Seams::Responder())
        return responder(request);
    // A fiber that ends while the program exits (a static task's destructor) may still ask:
    // with the application gone no window can be made, and the question goes unanswered.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || QCoreApplication::closingDown())
        return Seams::Unanswered(request);
    RequestDialog shown(request, guardedParent.data(), RequestDialog::Blocks::Application);
    shown.Dialog()->exec();
    return shown.Answer();
}

void Install()
{
    Seams::SetDialogPresenter([](const Seams::DialogRequest& request) {
        QWidget* window = request.parent ? request.parent->window() : nullptr;
        Seams::DialogRequest shown = request;
        shown.sheet = request.sheet || window != nullptr;
        // The window may go while the request waits for the main context (a fiber asks).
        const QPointer<QWidget> held(window);
        if (window)
            Thread::RunOnMain([held] {
                if (held)
                    held->show();
            });
        return Show(shown, held.data());
    });
    Seams::SetBeepSound([] {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            QApplication::beep();
    });
}

} // namespace MessageDialog

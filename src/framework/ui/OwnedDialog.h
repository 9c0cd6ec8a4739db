#pragma once
// A modal dialog made for one question and let go when the question is over. It lives on the
// heap: the window it belongs to may be deleted while it waits (the program quits with the
// dialog open) and takes its child dialogs with it, which for a dialog on the stack would free
// memory that was never allocated. Asked afterwards, it says it is gone.

#include <QPointer>

#include <utility>

template <class T>
class OwnedDialog {
public:
    template <class... Args>
    explicit OwnedDialog(Args&&... args) : dialog(new T(std::forward<Args>(args)...))
    {
    }
    ~OwnedDialog() { delete dialog.data(); }
    OwnedDialog(const OwnedDialog&) = delete;
    OwnedDialog& operator=(const OwnedDialog&) = delete;

    T* operator->() const { return dialog.data(); }
    T* get() const { return dialog.data(); }
    // False once its window took it away.
    bool Alive() const { return !dialog.isNull(); }

private:
    QPointer<T> dialog;
};

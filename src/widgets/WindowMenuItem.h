#pragma once
// One entry of the Window menu: it stands for one open window and brings it to the front.

#include <QAction>
#include <QPointer>

class WindowMenuItem : public QAction {
    Q_OBJECT
public:
    explicit WindowMenuItem(QWidget* window, QObject* parent = nullptr);

    // The entry's window, or none once it has closed.
    QWidget* Window() const { return window_; }
    // The menu update: the caption follows the window's title.
    void EnableMenu();

private:
    void Action();

    // A guarded pointer, not the window's handle: a window opened later never takes over the entry
    // of a closed one, and the entry never keeps its window alive.
    QPointer<QWidget> window_;
};

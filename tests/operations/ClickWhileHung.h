#pragma once
// A user's command run while the medium hangs: once a read of a hung sector has begun, a click on
// a window of its own is queued as the window system queues the user's, and the click opens a
// menu and looks at the program; then the medium answers. A window that waits on the medium on the
// main thread serves the click only after the answer.

#include "BadSectorDevice.h"
#include "TestSupport.h"
#include "UserInput.h"

#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>

struct SeenWhileHung {
    bool clicked = false;
    bool beforeTheAnswer = false; // no read of a hung sector had returned when the click came
    bool menuOpened = false;
};

// Runs command (it may wait for the medium, serving the user, before it returns); look runs in the
// click, before the medium answers.
inline SeenWhileHung ClickWhileHung(BadSectorDevice& device, const std::function<void()>& command,
                                    const std::function<void()>& look = nullptr)
{
    SeenWhileHung seen;
    QPushButton other("Other");
    other.resize(120, 40);
    other.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&other));
    QObject::connect(&other, &QPushButton::clicked, [&] {
        seen.clicked = true;
        seen.beforeTheAnswer = device.SlowReadsEnded() == 0;
        QMenu menu;
        menu.addAction("Item");
        menu.popup(other.mapToGlobal(QPoint(0, 0)));
        seen.menuOpened = menu.isVisible();
        menu.close();
        if (look)
            look();
        device.MakeFast();
    });
    bool queued = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!queued && device.SlowReadsStarted() > 0) {
            queued = true;
            TestSupport::QueueUserClick(&other);
        }
    });
    poll.start(10);
    // A main thread caught waiting on the medium (the fault looked for) gets its answer all the same.
    device.AnswerAfter(std::chrono::seconds(20));
    command();
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return seen.clicked; }, std::chrono::seconds(15)))
        << (queued ? "the click was lost" : "no read of a hung sector began");
    poll.stop();
    device.MakeFast();
    return seen;
}

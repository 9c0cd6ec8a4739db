#pragma once
// Runs a started block operation to its end in the event loop, as the program does.

#include "framework/Thread.h"
#include "operations/BlockIteratorTask.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace TaskRun {

// True when the task ran to its end without being stopped. The loop ends as soon as it has nothing
// left to do after the task's end (a task that ends posts an event of its own), not at the next
// tick of a timer: a poll would add up to its interval to every run timed, a whole percent of a
// scan of 2 GiB in the page cache. The poll stays for a loop kept busy by others.
inline bool ToEnd(const std::shared_ptr<BlockIteratorTask>& task)
{
    QEventLoop loop;
    const auto quitWhenEnded = [&] {
        if (task->HasFinished())
            loop.quit();
    };
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                     quitWhenEnded);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, quitWhenEnded);
    poll.start(2);
    loop.exec();
    Thread::RunUntilIdle(1000);
    return task->HasFinished() && !task->WasStopped();
}

} // namespace TaskRun

#pragma once
// Runs a started block operation to its end in the event loop, as the program does.

#include "framework/Thread.h"
#include "operations/BlockIteratorTask.h"

#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace TaskRun {

// True when the task ran to its end without being stopped.
inline bool ToEnd(const std::shared_ptr<BlockIteratorTask>& task)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (task->HasFinished())
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    Thread::RunUntilIdle(1000);
    return task->HasFinished() && !task->WasStopped();
}

} // namespace TaskRun

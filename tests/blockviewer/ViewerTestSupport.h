#pragma once
// What the viewer tests share: the "partition" view context they open viewers with (with the
// properties that set the viewer's range), and closing every viewer after a test.

#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "templates/scripts/ViewContext.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <cstdint>
#include <memory>
#include <optional>

// The program works on its own files (the settings a check box stores) on a cooperative thread
// whose calls go to workers, behind a window of the disk commands; the viewer tests, which have no
// disk commands, have the work run the same way, without the window. Gone with the object.
class FileWorkOffTheMainThread {
public:
    FileWorkOffTheMainThread()
    {
        App::DiskCommands commands;
        commands.workOnFile = [](const std::string&, const std::string&,
                                 std::function<void(std::string&, std::string&)> work,
                                 std::function<void(bool)> ended) {
            auto& threads = Threads();
            threads.erase(std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return !t->IsRunning(); }),
                          threads.end());
            threads.push_back(std::make_unique<Thread>([work = std::move(work), ended = std::move(ended)] {
                std::string message, explanation;
                {
                    BlockingCall::Scope offMainThread([] { return false; });
                    work(message, explanation);
                }
                QTimer::singleShot(0, qApp, [ended] { ended(false); });
            }));
            threads.back()->Run();
        };
        App::SetDiskCommands(commands);
    }
    ~FileWorkOffTheMainThread()
    {
        Thread::RunUntilIdle(10000);
        Threads().clear();
        App::SetDiskCommands({});
    }

private:
    static std::vector<std::unique_ptr<Thread>>& Threads()
    {
        static std::vector<std::unique_ptr<Thread>> threads;
        return threads;
    }
};

inline std::shared_ptr<ViewContext> PartitionContext(std::optional<int64_t> start = std::nullopt,
                                                     std::optional<int64_t> count = std::nullopt,
                                                     std::shared_ptr<Container> container = nullptr)
{
    auto context = ViewContext::NewPartition(std::move(container));
    if (start)
        context->Props()["startBlk"] = *start;
    if (count)
        context->Props()["blkCount"] = *count;
    return context;
}

// Closes every block viewer and deletes it, answering "Don't save" for any left with edits (also
// one an earlier test left open); the program is not quitting afterwards.
inline void CloseAllViewers()
{
    const Seams::DialogResponder previous = Seams::Responder();
    Seams::SetDialogResponder([](const Seams::DialogRequest&) {
        return Seams::DialogAnswer{Seams::DialogAnswer::Button::Alternate, {}};
    });
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* viewer = qobject_cast<BlockViewer*>(window))
            viewer->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Seams::SetDialogResponder(previous);
    App::SetQuitting(false);
}

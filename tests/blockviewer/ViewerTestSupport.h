#pragma once
// What the viewer tests share: the "partition" view context they open viewers with (with the
// properties that set the viewer's range), and closing every viewer after a test.

#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "framework/Seams.h"
#include "templates/scripts/ViewContext.h"

#include <QApplication>

#include <cstdint>
#include <memory>
#include <optional>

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

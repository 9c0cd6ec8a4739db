#pragma once
// What the tests of the browser windows share: answered dialogs, silent beeps, a Desktop folder of
// their own, and every window closed after each test.

#include "DialogAnswers.h"
#include "TestSupport.h"
#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "browsers/DisksWin.h"
#include "framework/Seams.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPointer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <deque>
#include <string>
#include <vector>

class BrowsersFixture : public ::testing::Test {
protected:
    using Button = Seams::DialogAnswer::Button;

    void SetUp() override
    {
        ContainerOperations::ConnectApplication();
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
    }

    void TearDown() override
    {
        answers.assign(16, Button::Alternate); // "Don't save" for viewers with edits
        TestSupport::CloseTopLevelWindows();
        // Closing the last window quits; without the disk commands that quit does not start a save
        // of the settings, whose end would land in the next test and quit it.
        App::SetDiskCommands({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        App::SetQuitting(false);
    }

    template <class W>
    static std::vector<W*> Windows()
    {
        std::vector<W*> found;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* w = dynamic_cast<W*>(window); w && w->isVisible())
                found.push_back(w);
        return found;
    }

    // "" when the part of every column that lies inside the list is as wide as the texts of its
    // heading and shown cells (with a nested row's indentation); else the first text that is cut.
    static std::string CutText(QTreeWidget* list)
    {
        const QFontMetrics metrics(list->font());
        auto fits = [&](const QString& text, int column, int indent) {
            const int start = list->header()->sectionViewportPosition(column);
            const int end = std::min(start + list->header()->sectionSize(column), list->viewport()->width());
            return metrics.horizontalAdvance(text) + indent <= end - start;
        };
        for (int c = 0; c < list->columnCount(); ++c)
            if (!fits(list->headerItem()->text(c), c, 0))
                return list->headerItem()->text(c).toStdString();
        for (QTreeWidgetItemIterator it(list); *it; ++it) {
            if ((*it)->isHidden() || ((*it)->parent() && !(*it)->parent()->isExpanded()))
                continue;
            int depth = 0;
            for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent())
                ++depth;
            for (int c = 0; c < list->columnCount(); ++c)
                if (!fits((*it)->text(c), c, c == 0 ? depth * list->indentation() : 0))
                    return (*it)->text(c).toStdString();
        }
        return "";
    }

    // The rows fill on their own threads: the list is waited for as the user would wait for it (its
    // showing, a Refresh, an attach).
    static void ServeUntilListed(DisksWin* window)
    {
        EXPECT_TRUE(TestSupport::ServeUntil([window] { return !window->Listing(); }, std::chrono::seconds(30)))
            << "the window's list was not read";
    }

    // Attaches the file as the open command does and serves until the attaching has ended and the
    // list has been read to its end (the rows' contents included): whether the window lists one disk more.
    static bool Attach(DisksWin* window, const std::filesystem::path& file, bool openView)
    {
        // The rows are counted once the window's own listing has ended.
        ServeUntilListed(window);
        const int rows = window->driveList->ListCount();
        window->AddDiskImage(file, openView);
        EXPECT_TRUE(TestSupport::ServeUntil([window] { return !window->Attaching() && !window->Listing(); },
                                            std::chrono::seconds(30)))
            << "the attaching of " << file << " did not end";
        return window->driveList->ListCount() == rows + 1;
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const auto& d : dialogs)
            texts.push_back(d.message);
        return texts;
    }

    TestSupport::TempDir dir, desktop;
    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Button> answers;
};

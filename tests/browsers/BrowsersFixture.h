#pragma once
// What the tests of the browser windows share: answered dialogs, silent beeps, a Desktop folder of
// their own, and every window closed after each test.

#include "DialogAnswers.h"
#include "TestSupport.h"
#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "framework/Seams.h"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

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
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isWindow())
                window->close();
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

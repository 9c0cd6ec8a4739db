#pragma once
// A journal window's Restore onto a disk whose writes hang: the disk lies on the suite's FUSE file
// system, two journaled writes (blocks 3 and 5) go through and every later write hangs. Start
// lists the journal with every entry selected, clicks Restore and returns once the restore's
// first write (block 3's) hangs; whatever then ends the restore, NothingWrittenAfter lets the
// medium answer and checks that no write was asked after that one.

#include "../operations/BadSectorDevice.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "journal/window/GlobalsJournal.h"
#include "journal/window/JournalWin.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

struct HungWriteRestore {
    static constexpr auto kBound = std::chrono::seconds(20);

    TestSupport::TempDir mediumDir;
    std::unique_ptr<BadSectorDevice> medium;
    std::shared_ptr<LocalFile> disk;
    JournalWin* window = nullptr;
    size_t issued = 0; // writes asked up to the one that hangs

    void Start()
    {
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        TestSupport::WriteFile(mediumDir / "medium.img", std::string(16 * 512, 'o'));
        medium = std::make_unique<BadSectorDevice>(mediumDir, mediumDir / "medium.img",
                                                   QStringList{"--slow-write-after=2:60000"},
                                                   BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium->Started()) << "the FUSE file system did not start";
        medium->AnswerAfter(std::chrono::seconds(60));
        disk = std::make_shared<LocalFile>(medium->File(), false, 512);
        medium->AskedByTheTest([&] {
            ASSERT_TRUE(TestSupport::Own([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
            auto container = std::make_shared<Container>(disk, 512);
            bool written = false;
            Thread writer([&] {
                const TestSupport::TestsOwnUse own;
                written = container->WriteBlocks(3, MemoryBlock::FromString(std::string(512, 'A'))) &&
                          container->WriteBlocks(5, MemoryBlock::FromString(std::string(512, 'B')));
            });
            writer.Run();
            ASSERT_TRUE(Thread::RunUntilIdle(30000));
            ASSERT_TRUE(written) << disk->LastErrorMsg();
        });
        if (::testing::Test::HasFatalFailure())
            return;
        Globals::ManageShowJournal(disk, true);
        ASSERT_TRUE(Thread::RunUntilIdle(30000)) << "the journal was not listed";
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* journal = dynamic_cast<JournalWin*>(w); journal && journal->isVisible() && journal->Disk() == disk)
                window = journal;
        ASSERT_TRUE(window);
        ASSERT_EQ(window->theList->ListCount(), 3);
        for (int row = 0; row < window->theList->ListCount(); ++row)
            window->theList->SetSelected(row, true);
        TestSupport::QueueUserClick(window->restoreBut);
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium->SlowWritesStarted() > 0; }, kBound))
            << "the restore did not write";
        issued = medium->WritesAsked();
    }

    // end: what ended the restore, for the messages.
    void NothingWrittenAfter(const std::string& end)
    {
        ASSERT_TRUE(medium->ReleaseAndSettle(kBound)) << "the program went on asking the medium";
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium->WritesLanded() >= issued; }, kBound));
        for (const auto& [offset, length] : medium->WritesAskedFrom(issued))
            EXPECT_TRUE(offset == 3 * 512 && length == 512)
                << "a write of " << length << " bytes at " << offset << " reached the disk after " << end;
        EXPECT_EQ(TestSupport::ReadFile(mediumDir / "medium.img").substr(5 * 512, 512), std::string(512, 'B'));
    }

    void CloseDisk()
    {
        medium->AskedByTheTest([&] { disk->Close(); });
    }
};

#pragma once
// A temporary Desktop with an image file disk on it, the journal's reports and log lines caught.

#include "../operations/BadSectorDevice.h"
#include "TestSupport.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalFile.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class JournalFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            otherDialogs.push_back(request.message + "|" + request.title);
            return Seams::DialogAnswer{};
        });
        // The journal tells its failures to its caller and the log, never in a dialog of its own.
        Seams::SetLogSink([this](Seams::LogLevel, const std::string& text) {
            const std::string reportPrefix = "Error in JournalFile: ";
            if (text.rfind(reportPrefix, 0) == 0)
                reports.push_back(text.substr(reportPrefix.size()));
            else
                logs.push_back(text);
        });
    }

    // Block k of the image is filled with the byte fill + k.
    static std::string Pattern(int blocks, int blockSize, char fill)
    {
        std::string bytes;
        for (int k = 0; k < blocks; ++k)
            bytes.append(size_t(blockSize), char(fill + k));
        return bytes;
    }

    // An image of the given bytes, opened with writing enabled (its journal on the Desktop).
    std::shared_ptr<LocalFile> WritableImage(const std::string& name, const std::string& bytes, int blockSize = 512)
    {
        TestSupport::WriteFile(images.Path() / name, bytes);
        auto disk = std::make_shared<LocalFile>(images.Path() / name, false, blockSize);
        EXPECT_TRUE(disk->Open());
        EXPECT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
        return disk;
    }

    static bool Write(LocalFile& disk, int64_t offset, const std::string& bytes, bool journaled = true)
    {
        MemoryBlock data = MemoryBlock::FromString(bytes);
        return disk.WriteData(offset, &data, 0, int32_t(data.Size()), journaled);
    }

    std::string ImageBytes(const std::string& name) const { return TestSupport::ReadFile(images.Path() / name); }
    std::filesystem::path JournalPath(const std::string& imageName) const
    {
        return desktop.Path() / ("Journal for " + imageName + ".Tovrin");
    }

    struct Listed {
        std::vector<JournalEntryInfo> entries;
        bool error = false;
    };
    static Listed List(JournalIterator& iterator)
    {
        Listed listed;
        JournalEntryInfo entry;
        while (iterator.GetNextEntry(entry, listed.error))
            listed.entries.push_back(entry);
        return listed;
    }
    // "M:text" for a comment entry, "B<n>" for a block entry.
    static std::string Summary(const Listed& listed)
    {
        std::string out;
        for (const auto& e : listed.entries)
            out += (out.empty() ? "" : " ") + (e.blockNumber < 0 ? "M:" + e.comment : "B" + std::to_string(e.blockNumber));
        return out;
    }
    static std::vector<int64_t> Ids(const Listed& listed)
    {
        std::vector<int64_t> ids;
        for (const auto& e : listed.entries)
            ids.push_back(e.id);
        return ids;
    }

    // The suite's FUSE file system in a folder of its own: every question of its file's attributes
    // hangs (the file empty), or every read of its first sector (the file 4 KiB of bytes).
    enum class Hang { Stats, Reads };
    struct HungMedium {
        explicit HungMedium(Hang hang = Hang::Stats)
            : hang(hang)
            , device(dir,
                     (TestSupport::WriteFile(dir / "medium.img", Bytes(hang)), dir / "medium.img"),
                     {hang == Hang::Stats ? "--slow-stat=60000" : "--slow=0:1:60000"}, BadSectorDevice::Attach::FileOnly)
        {
        }
        static std::string Bytes(Hang hang) { return hang == Hang::Stats ? std::string() : std::string(4096, 'j'); }
        size_t Started() { return device.SlowStatsStarted() + device.SlowReadsStarted(); }
        size_t Ended() { return device.SlowStatsEnded() + device.SlowReadsEnded(); }
        const Hang hang;
        TestSupport::TempDir dir;
        BadSectorDevice device;
    };

    // Runs use on a fiber inside a scope that Abort gives up, once the medium hangs: the events are
    // served while use waits for the medium, and Abort ends it before the medium answers. What use
    // gave, which is false when it was given up.
    bool UsedUntilAbort(HungMedium& medium, const std::function<bool()>& use)
    {
        const auto bound = std::chrono::seconds(15);
        reports.clear();
        otherDialogs.clear();
        bool used = true;
        [&] {
            ASSERT_TRUE(std::filesystem::exists(medium.device.File())) << "the FUSE file system did not start";
            if (medium.hang == Hang::Stats) {
                medium.device.MakeStatSlow();
                ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.device.StatsAreSlow(); }, bound));
            }
            bool aborted = false, ended = false;
            Thread fiber([&] {
                BlockingCall::Scope offMainThread([&aborted] { return aborted; });
                used = use();
                ended = true;
            });
            fiber.Run();
            ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.Started() > 0 || ended; }, bound))
                << "the work did not reach the medium";
            bool served = false;
            QTimer::singleShot(0, [&served] { served = true; });
            EXPECT_TRUE(TestSupport::ServeUntil([&] { return served || medium.Ended() > 0; }, bound));
            EXPECT_EQ(medium.Ended(), 0u) << "the events waited for the medium";
            EXPECT_FALSE(ended);
            aborted = true;
            EXPECT_TRUE(TestSupport::ServeUntil([&] { return ended || medium.Ended() > 0; }, bound));
            EXPECT_EQ(medium.Ended(), 0u) << "Abort waited for the medium";
            medium.device.MakeFast();
            ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, bound));
        }();
        return used;
    }

    TestSupport::TempDir desktop;
    TestSupport::TempDir images;
    std::vector<std::string> reports;
    std::vector<std::string> otherDialogs;
    std::vector<std::string> logs;
};

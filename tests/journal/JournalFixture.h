#pragma once
// A temporary Desktop with an image file disk on it, the journal's reports and log lines caught.

#include "../operations/HungMedium.h"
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

    // Runs use against the hung medium as the program's commands run their work (see HungMedium.h),
    // the reports and other dialogs caught afresh.
    bool UsedUntilAbort(HungMedium& medium, const std::function<bool()>& use)
    {
        reports.clear();
        otherDialogs.clear();
        return HungMediumTest::Use(medium, use);
    }
    // The same for work that the medium's hanging holds up until it answers (a write).
    bool UsedWhileHanging(HungMedium& medium, const std::function<bool()>& use)
    {
        reports.clear();
        otherDialogs.clear();
        return HungMediumTest::Use(medium, use, false);
    }

    TestSupport::TempDir desktop;
    TestSupport::TempDir images;
    std::vector<std::string> reports;
    std::vector<std::string> otherDialogs;
    std::vector<std::string> logs;
};

// Every input the fuzzers found a fault with (fuzz/regressions/<target>) and every seed of their
// corpora (fuzz/corpus/<target> and the large ones made at a run's start), run through the fuzz
// targets' own entry functions: each must be read to its end without a crash, an escaping
// exception or, in the sanitizer build, a report. And the large seeds are what they claim to be.

#include "FakeDisk.h"
#include "FuzzEntries.h"
#include "FuzzSupport.h"
#include "LargeSeeds.h"
#include "TestSupport.h"

#include "framework/script/VxScript.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "journal/JournalRecords.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace FuzzEntries {

void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

} // namespace FuzzEntries

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& item : fs::directory_iterator(folder))
            if (item.is_regular_file())
                files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzInputs : public ::testing::TestWithParam<FuzzEntries::Target> {};

TEST_P(FuzzInputs, SavedInputsAndSeedsAreReadSafely)
{
    const fs::path root = DRAVIK_FUZZ_DIR;
    const std::string name(GetParam().name);
    const std::vector<fs::path> seeds = Inputs(root / "corpus" / name);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << (root / "corpus" / name);
    std::vector<fs::path> inputs = Inputs(root / "regressions" / name);
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        const std::string bytes = Bytes(input);
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    for (const LargeSeeds::Seed& seed : LargeSeeds::For(name)) {
        SCOPED_TRACE(seed.name);
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
    }
}

std::string TargetName(const ::testing::TestParamInfo<FuzzEntries::Target>& info)
{
    return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(FuzzEntries::All()), TargetName);

// A large seed that the reader refuses at its start would leave the fuzzer where the small ones do:
// each is read to its end as what it stands for.
TEST(LargeSeeds, AreReadToTheirEndsAsWhatTheyStandFor)
{
    const TestSupport::TempDir folder;
    std::shared_ptr<FakeDisk> disk = FakeDisk::Make(512, FuzzSupport::kJournalDiskBlocks);
    {
        const std::string backup = LargeSeeds::Backup();
        // Far enough past the first block entry that its check and write-back take pieces on workers.
        EXPECT_GT(backup.size(), size_t(9) << 20);
        TestSupport::WriteFile(folder.Path() / "backup", backup);
        auto journal = std::make_shared<JournalFile>(folder.Path() / "backup", disk);
        const JournalFile::EntryCheck check = journal->CheckEntries();
        EXPECT_TRUE(check.inOrder && !check.damaged && !check.incomplete && check.beyond < 0);
        EXPECT_GT(check.blocks, 18000);
        const std::vector<LargeSeeds::Seed> seeds = LargeSeeds::For("journal");
        ASSERT_FALSE(seeds.empty());
        EXPECT_TRUE(seeds[0].bytes == backup);
    }
    {
        const std::string sessions = LargeSeeds::SessionsJournal();
        TestSupport::WriteFile(folder.Path() / "sessions", sessions);
        auto journal = std::make_shared<JournalFile>(folder.Path() / "sessions", disk);
        std::shared_ptr<JournalIterator> entries = journal->NewIterator();
        ASSERT_TRUE(entries);
        JournalEntryInfo entry;
        bool error = false;
        int markers = 0;
        std::set<int64_t> blocks;
        int listed = 0;
        while (entries->GetNextEntry(entry, error)) {
            ++listed;
            if (entry.blockNumber < 0)
                ++markers;
            else
                blocks.insert(entry.blockNumber);
        }
        EXPECT_FALSE(error) << journal->LastErrorMsg();
        EXPECT_GT(listed, 2000);
        EXPECT_EQ(markers, 40);
        EXPECT_LT(blocks.size(), size_t(listed - markers)) << "no block saved twice";
        EXPECT_GT(sessions.size(), size_t(1) << 20) << "across more than one of the reader's windows of 1 MiB";
        EXPECT_NE(sessions.find(std::string(JournalFormat::kTypeFreed)), std::string::npos);
    }
    {
        std::vector<std::string> reports;
        Templates::Unload();
        {
            Templates::Parser parser;
            parser.SetReportSink([&](const Templates::Parser::Report& r) { reports.push_back(r.message + ": " + r.explanation); });
            EXPECT_TRUE(parser.ParseText(LargeSeeds::MadeUpTemplateFile(), "templates.xml"));
        }
        EXPECT_TRUE(reports.empty()) << reports[0];
        EXPECT_TRUE(Templates::Tmpls().Has("made.deep") && Templates::Tmpls().Has("made.records7") &&
                    Templates::Tmpls().Has("made.lib.mixed"));
        Templates::Unload();
    }
    {
        struct Compiled : VxScript {
            std::vector<std::string> errors;
            void CompilerError(int line, int, const std::string& message) override
            {
                errors.push_back("line " + std::to_string(line) + ": " + message);
            }
        } script;
        script.SetSource(LargeSeeds::LongScript());
        EXPECT_TRUE(script.Precompile()) << script.errors[0];
    }
}

} // namespace

// A process killed in the middle of a long journaled write leaves a journal that opens, lists
// every complete entry and rolls the image back to its original bytes.
#include "TestSupport.h"
#include "framework/Seams.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a separate program that writes to an image with journaling, kills it once the journal
// reaches a chosen size, and recovers in this process. The size left behind tells how many entries
// are complete and whether the last is torn; the listing has to agree with both. The ids from that
// listing then drive the rollback. Each KillPoint moves the kill to another stage of the writes,
// and the fixture collects the log lines and dialogs that recovery causes.
extern char** environ;

namespace {

constexpr int64_t kImageBytes = 16 << 20;
constexpr int64_t kBytesPerWrite = 8 << 20;
// One 512-byte block and 80 bytes around it; an 8 MiB write therefore adds 16384 entries, or
// 9699328 bytes.
constexpr int64_t kEntryBytes = 592;
constexpr int64_t kEntriesPerWrite = kBytesPerWrite / 512;
// The header and the session marker.
constexpr int64_t kJournalStart = 892 + 76;

struct KillPoint {
    const char* name;
    int64_t journalBytes; // the child is killed as soon as its journal has reached this size
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in KillPoint's namespace.
void PrintTo(const KillPoint& point, std::ostream* out)
{
    *out << point.name;
}

class JournalCrash : public ::testing::TestWithParam<KillPoint> {
protected:
    void SetUp() override
    {
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetLogSink([this](Seams::LogLevel, const std::string& text) { logs.push_back(text); });
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            reports.push_back(request.message + " " + request.explanation);
            return Seams::DialogAnswer{};
        });
    }

    TestSupport::TempDir desktop;
    TestSupport::TempDir dir;
    std::vector<std::string> logs;
    std::vector<std::string> reports;
};

int64_t SizeOf(const std::filesystem::path& path)
{
    // The error code overload does not throw while the child has yet to create the journal; a
    // missing file counts as 0 bytes and the polling goes on.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : int64_t(size);
}

} // namespace

TEST_P(JournalCrash, RollbackAfterSigkillRestoresTheImage)
{
    std::string original(size_t(kImageBytes), '\0');
    // Makes neighbouring blocks differ, so a block restored to the wrong place shows: block 0
    // starts with 0, block 1 with 7 + 512 % 251 = 17.
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = char((i / 512) * 7 + i % 251);
    std::filesystem::path image = dir / "victim.img";
    std::filesystem::path journal = desktop / "Journal for victim.img.Tovrin";
    TestSupport::WriteFile(image, original);

    std::string child = JOURNAL_CRASH_CHILD;
    std::vector<std::string> args = {child, image.string(), desktop.Path().string(), std::to_string(kBytesPerWrite)};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    bool exited = false;
    while (SizeOf(journal) < GetParam().journalBytes) {
        // Without this check a child that ends early would leave the loop waiting forever for a
        // size never reached.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
    }
    if (!exited) {
        // Only a child not yet reaped is signalled. Waiting for it also ensures that the journal
        // has stopped growing before it is measured.
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

    // Measured again because the child may write on between the last poll and the kill. With 3001
    // entries and 100 bytes after the start, complete is 3001 and torn is true.
    int64_t left = SizeOf(journal);
    int64_t complete = (left - kJournalStart) / kEntryBytes;
    bool torn = (left - kJournalStart) % kEntryBytes != 0;

    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(disk->Open());
    auto iterator = disk->NewJournalIterator(false);
    ASSERT_TRUE(iterator);
    std::vector<int64_t> ids;
    int64_t blocks = 0;
    JournalEntryInfo entry;
    bool error = false;
    while (iterator->GetNextEntry(entry, error)) {
        ids.push_back(entry.id);
        if (entry.blockNumber >= 0) {
            // The image has 32768 blocks, so the numbers start again at 0 after two writes of
            // 16384.
            EXPECT_EQ(entry.blockNumber, blocks % (kImageBytes / 512)) << "entries in the order of the writes";
            ++blocks;
        }
    }
    EXPECT_FALSE(error);
    EXPECT_EQ(blocks, complete);
    EXPECT_EQ(int64_t(ids.size()), complete + 1) << "the session marker and every complete entry";
    EXPECT_EQ(torn, !logs.empty()) << "an incomplete last entry is ignored with a log line";

    ASSERT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
    ASSERT_TRUE(disk->Journal()->Rollback(ids, true));
    disk->Close();
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the image is back to its original bytes";
    EXPECT_FALSE(std::filesystem::exists(journal)) << "every entry was freed";
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// The last point lies 2500 entries past two full writes, when the first blocks are saved a second
// time and rollback must still end with their oldest copies.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, JournalCrash,
    ::testing::Values(KillPoint{"InTheFirstAppend", kJournalStart + 3001 * kEntryBytes + 100},
                      KillPoint{"AsTheFirstBlocksAreWritten", kJournalStart + kEntriesPerWrite * kEntryBytes},
                      KillPoint{"InTheSecondAppend", kJournalStart + (kEntriesPerWrite + 5000) * kEntryBytes},
                      KillPoint{"InTheSecondRound", kJournalStart + (2 * kEntriesPerWrite + 2500) * kEntryBytes}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

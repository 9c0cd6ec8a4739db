// The scan options' arithmetic (step and direction, step bytes, 512-byte ranges) and the rules
// for reading a scan script.

#include "TestSupport.h"

#include "framework/Seams.h"
#include "operations/scan/ScanOptions.h"
#include "operations/scan/ScanScriptFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::TempDir;
using TestSupport::WriteFile;

// The sign holds the direction, so the size is cut to the range 0 to INT_MAX: 2^40 becomes INT_MAX
// and -7 becomes 0. Zero has no sign of its own, so INT_MIN stands for a backward step of 0. It
// cannot clash with a real step, as the largest backward one is -INT_MAX.
TEST(ScanOptions, StepCarriesTheDirectionInItsSign)
{
    struct Row {
        int64_t n;
        bool backwards;
        int32_t encoded;
        int32_t decoded;
    } rows[] = {
        {0, false, 0, 0},
        {100, false, 100, 100},
        {100, true, -100, 100},
        {0, true, INT_MIN, 0},
        {int64_t(1) << 40, false, INT_MAX, INT_MAX},
        {int64_t(1) << 40, true, -INT_MAX, INT_MAX},
        {-7, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.n) + (row.backwards ? " backwards" : " forwards"));
        const int32_t step = ScanOptions::EncodeStep(row.n, row.backwards);
        EXPECT_EQ(step, row.encoded);
        bool forward = !row.backwards;
        EXPECT_EQ(ScanOptions::DecodeStep(step, forward), row.decoded);
        EXPECT_EQ(forward, !row.backwards || row.encoded == 0);
    }
}

// The limit is rounded down to whole blocks: 67108864 / 3000 gives 22369 blocks, or 67107000
// bytes. One block is the least a nonzero step yields, even when that block is larger than the
// limit.
TEST(ScanOptions, StepBytesAreWholeBlocksOfAtMost64MiB)
{
    struct Row {
        int64_t step, blockSize;
        int32_t bytes;
    } rows[] = {
        {0, 512, 0},
        {100, 512, 51200},
        {INT_MAX, 512, 64 << 20},             // 2^31 blocks would overflow 32 bits
        {INT_MAX, 4096, 64 << 20},
        {3, 3000, 9000},
        {INT_MAX, 3000, 22369 * 3000},        // whole blocks below 64 MiB
        {5, int64_t(1) << 30, int32_t(1) << 30}, // a block above 64 MiB: one block
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.step) + " x " + std::to_string(row.blockSize));
        EXPECT_EQ(ScanOptions::StepBytes(row.step, row.blockSize), row.bytes);
    }
}

// Offset and length are both scaled by blockSize / 512, so (3, 10) in 2048-byte blocks becomes
// (12, 40). An empty result means the range has no exact equivalent or is refused. INT64_MAX /
// 1024 is refused because its byte offset at 2048 bytes a block passes 64 bits, though the count
// of 512-byte blocks would fit.
TEST(ScanOptions, RangesBecome512ByteBlocksCoveringTheSameBytes)
{
    struct Row {
        IntRange range;
        int64_t blockSize;
        std::optional<IntRange> expected;
    } rows[] = {
        {IntRange(3, 10), 2048, IntRange(12, 40)},
        {IntRange(0, 1), 4096, IntRange(0, 8)},
        {IntRange(7, 5), 512, IntRange(7, 5)},
        {IntRange(1, 1), 256, std::nullopt},      // half a 512-byte block
        {IntRange(2, 2), 256, IntRange(1, 1)},
        {IntRange(INT64_MAX / 1024, 1), 2048, std::nullopt},
        {IntRange(-1, 4), 2048, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.range.Offset()) + "+" + std::to_string(row.range.Length()) + " of " +
                     std::to_string(row.blockSize));
        EXPECT_EQ(ScanOptions::RangeIn512ByteBlocks(row.range, row.blockSize), row.expected);
    }
}

// Values on both sides of the valid ones are tried, 7 above and -1 below.
TEST(ScanOptions, StoredModesOutsideTheFourScanForErrors)
{
    EXPECT_EQ(ScanOptions::ModeFrom(1), ScanOptions::ReportEmpty);
    EXPECT_EQ(ScanOptions::ModeFrom(3), ScanOptions::ClearUnreadables);
    EXPECT_EQ(ScanOptions::ModeFrom(7), ScanOptions::ScanForErrors);
    EXPECT_EQ(ScanOptions::ModeFrom(-1), ScanOptions::ScanForErrors);
}

TEST(ScanScriptFile, OnlyAReadableFileIsAScriptAndRootRunsOnlyItsOwn)
{
    TempDir dir;
    WriteFile(dir / "s.vxs", "LogText \"x\"\n");
    std::string problem;
    // No path, a path to nothing and a directory all end in the same message.
    for (const std::optional<std::filesystem::path>& none :
         {std::optional<std::filesystem::path>(), std::optional(dir / "missing.vxs"), std::optional(dir.Path())}) {
        EXPECT_FALSE(ScanScriptFile::Read(none, problem));
        EXPECT_EQ(problem, "No script file specified.");
    }
    EXPECT_EQ(ScanScriptFile::Read(dir / "s.vxs", problem), "LogText \"x\"\n");

    // Giving a file to the user who already owns it needs no privilege, so just the rows with
    // another owner ask for root.
    const uid_t owner = ::getuid();
    struct Row {
        unsigned euid;
        uid_t fileOwner;
        mode_t mode;
        bool read;
    } rows[] = {
        {0, 0, 0644, true},
        {0, 0, 0664, false},    // group-writable
        {0, 0, 0646, false},    // writable by others
        {0, 65534, 0644, false}, // another user's
        {1000, 0, 0666, true},  // an ordinary user runs what it can read
    };
    for (const Row& row : rows) {
        // The mode is printed in decimal: 0664 shows as 436.
        SCOPED_TRACE("euid " + std::to_string(row.euid) + " owner " + std::to_string(row.fileOwner) + " mode " +
                     std::to_string(row.mode));
        if (row.fileOwner != owner)
            REQUIRE_AVAILABLE(TestSupport::NeedsRoot("changing a file's owner"));
        // A group of -1 leaves the file's group as it is.
        ASSERT_EQ(::chown((dir / "s.vxs").c_str(), row.fileOwner, gid_t(-1)), 0);
        ASSERT_EQ(::chmod((dir / "s.vxs").c_str(), row.mode), 0);
        // Only the user id reported through the seam changes. The process keeps its real rights,
        // so it can still change the owner in the next row.
        Seams::SetEffectiveUserId([&row] { return row.euid; });
        EXPECT_EQ(ScanScriptFile::Read(dir / "s.vxs", problem).has_value(), row.read) << problem;
        // Wrong owner and loose mode share one message, so the same words are expected for each
        // refused row.
        if (!row.read) {
            EXPECT_NE(problem.find("belong to root"), std::string::npos) << problem;
        }
    }
}
